/*
 * Turns room titles and ids into folder names, compares and splits paths as text, and remembers
 * the root under which room folders live. The path helpers accept both separators and do not touch
 * the disk; uniqueRoomDirPath does look there for names already taken. RoomRootPrefs reads its
 * JSON file at most once, on first need, then answers from memory, falling back to a default
 * supplied by a callback.
 */
#include "app/chat/rooms/room_folder.h"

#include "app/core/app_log.h"

#include <algorithm>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "app/chat/store/chat_files.h"

namespace torvane::app::chat {

// Both sets are function statics, so the returned reference stays valid while the program runs.
// The match is case-sensitive: "EN" selects the Korean set.
const RoomDirNames& RoomDirNames::of(const QString& lang) {
  static const RoomDirNames en{"new_room-", "new_room", "attach", "docs", "recordings", "minutes"};
  static const RoomDirNames ko{QStringLiteral("새_방-"), QStringLiteral("새_방"), QStringLiteral("첨부"),
                               QStringLiteral("문서"),   QStringLiteral("녹음"),  QStringLiteral("회의록")};
  return lang.trimmed() == QLatin1String("en") ? en : ko;
}

namespace {
bool isSep(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }
QString dropTrailingSeps(QString p) {
  while (!p.isEmpty() && isSep(p.back())) p.chop(1);
  return p;
}
}  // namespace

// Empty segments are skipped, so "/a/b/" gives "b", and "/" gives an empty string.
QString baseName(const QString& path) {
  const QStringList parts =
      QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return parts.isEmpty() ? QString() : parts.back();
}

// "/a/b/" gives "/a". A folder directly below "/" and a bare name both give an empty string,
// because no separator is found past index 0.
QString parentDir(const QString& path) {
  const QString p = dropTrailingSeps(path);
  int i = p.size() - 1;
  while (i >= 0 && !isSep(p[i])) --i;
  return i <= 0 ? QString() : p.left(i);
}

QString joinPath(const QString& folder, const QString& name) {
  return dropTrailingSeps(folder) + QLatin1Char('/') + name;
}

QString normalizePathForCompare(const QString& path) {
  // Linux file names are case-sensitive: two spellings are two folders.
  return dropTrailingSeps(QString(path).replace(QLatin1Char('/'), QLatin1Char('\\')));
}

bool samePath(const QString& a, const QString& b) { return normalizePathForCompare(a) == normalizePathForCompare(b); }

// Strictly below: a path is not under itself. The separator added to the root keeps "/a/bc" from
// counting as under "/a/b".
bool isUnder(const QString& path, const QString& root) {
  if (path.isEmpty() || root.isEmpty()) return false;
  const QString p = normalizePathForCompare(path), r = normalizePathForCompare(root);
  return r.size() < p.size() && p.startsWith(r + QLatin1Char('\\'));
}

// The order of steps matters: replaced characters and spaces both end up as underscores, and only
// then are runs collapsed and the ends stripped. "My: plan? v2." becomes "My_ plan_ v2.", loses
// its final dot, turns into "My__plan__v2" and ends as "My_plan_v2".
QString sanitizeRoomDirName(const QString& title, const QString& lang) {
  static const QRegularExpression ws(QStringLiteral("\\s+"));
  static const QRegularExpression unders(QStringLiteral("_{2,}"));
  QString s = title.trimmed();
  for (QChar c : QStringLiteral("\\/:*?\"<>|")) s.replace(c, QLatin1Char('_'));
  QString noCtl;
  // Control characters go before blanks are collapsed, so a tab between two words joins them
  // instead of becoming an underscore.
  for (QChar c : s) {
    if (c.unicode() > 0x1f) noCtl += c;
  }
  s = noCtl.replace(ws, QStringLiteral(" ")).trimmed();
  if (s.size() > 80) s = s.left(80);
  while (!s.isEmpty() && (s.back() == QLatin1Char(' ') || s.back() == QLatin1Char('.'))) s.chop(1);
  s.replace(QLatin1Char(' '), QLatin1Char('_'));
  s.replace(unders, QStringLiteral("_"));
  // A leading "." would hide the folder.
  while (s.startsWith(QLatin1Char('_')) || s.startsWith(QLatin1Char('.'))) s.remove(0, 1);
  while (s.endsWith(QLatin1Char('_'))) s.chop(1);
  if (s.isEmpty()) return RoomDirNames::of(lang).defaultName;
  static const QStringList reserved = [] {
    QStringList r = {"CON", "PRN", "AUX", "NUL"};
    for (int i = 1; i <= 9; ++i) r << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
    return r;
  }();
  // Windows reserves these device names whatever their case, so the part before the first dot is
  // compared in upper case: "nul" becomes "nul_".
  const int dot = s.indexOf(QLatin1Char('.'));
  if (reserved.contains((dot < 0 ? s : s.left(dot)).toUpper())) s += QLatin1Char('_');
  return s;
}

QString uniqueRoomDirPath(const QString& parent, const QString& name) {
  QString candidate = joinPath(parent, name);
  for (int n = 2; n <= 999; ++n) {
    // exists() follows links and reports false for a link whose target is gone, so the link itself
    // is tested as well. Nothing is created here; the name stays free only until something else
    // takes it.
    if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
    candidate = dropTrailingSeps(parent) + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(n);
  }
  return candidate;
}

// Uses the last four ASCII letters and digits of the id: "r-12ab-9f" gives "new_room-ab9f" in
// English. An id without such characters gives "0000".
QString tempRoomDirName(const QString& roomId, const QString& lang) {
  QString keep;
  for (QChar c : roomId) {
    if (c.unicode() < 128 && c.isLetterOrNumber()) keep += c;
  }
  if (keep.size() > 4) keep = keep.right(4);
  return RoomDirNames::of(lang).tempPrefix + (keep.isEmpty() ? QStringLiteral("0000") : keep);
}

// Checks the prefixes of both languages, so a provisional folder is still recognised after the
// language setting changes.
bool isTempRoomDirName(const QString& name) {
  return name.startsWith(QStringLiteral("새_방-")) || name.startsWith(QLatin1String("new_room-")) ||
         name.startsWith(QStringLiteral("새 방-"));
}

// ---- project root ---------------------------------------------------------------------------

QString pickPublicHostDrive(QStringList drives, const QString& systemDrive) {
  // Mount points name volumes here; their case is part of the name.
  auto volume = [](const QString& d) {
    // Dropping separators would turn "/" into an empty string, so the root is put back; only blank
    // input stays empty.
    const QString t = dropTrailingSeps(d.trimmed());
    return t.isEmpty() && !d.trimmed().isEmpty() ? QStringLiteral("/") : t;
  };
  const QString system = volume(systemDrive);
  QStringList rest;
  for (const QString& d : drives) {
    const QString t = volume(d);
    if (!t.isEmpty() && t != system && !rest.contains(t)) rest << t;
  }
  // Sorting makes the choice independent of the order in which drives were listed. With "/" as
  // system volume, "/mnt/b/" and "/mnt/a" yield "/mnt/a".
  std::sort(rest.begin(), rest.end());
  return rest.isEmpty() ? system : rest.front();
}

RoomRootPrefs::RoomRootPrefs(std::function<std::optional<QString>()> supportDir,
                             std::function<std::optional<QString>()> defaultRoot)
    : supportDir_(std::move(supportDir)), defaultRoot_(std::move(defaultRoot)) {}

// No callback, no folder or an empty folder means no file: load then finds nothing and save
// changes memory only.
std::optional<QString> RoomRootPrefs::file() const {
  const auto dir = supportDir_ ? supportDir_() : std::nullopt;
  if (!dir || dir->isEmpty()) return std::nullopt;
  return joinPath(*dir, QStringLiteral("pelsune_root.json"));
}

void RoomRootPrefs::load() {
  if (loaded_) return;
  // Set before reading, so a missing or malformed file is not tried again on later calls.
  loaded_ = true;
  try {
    const auto f = file();
    if (!f) return;
    QFile in(*f);
    if (!in.open(QIODevice::ReadOnly)) return;
    const auto j = nlohmann::json::parse(in.readAll().toStdString());
    const auto v = j.find("v");
    // Only files marked version 2 or higher are honoured; save writes 2.
    if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() < 2) return;
    const auto r = j.find("root");
    if (r == j.end() || !r->is_string()) return;
    const QString t = QString::fromStdString(r->get<std::string>()).trimmed();
    if (!t.isEmpty()) root_ = t;
  } catch (const std::exception& e) {
    AppLog::write(QStringLiteral("room folder root setting unreadable, the default is kept: ") +
                  QString::fromUtf8(e.what()));
  }
}

// A stored root wins. Otherwise the default is asked for and kept in memory, not written to the
// file. If the callback throws or gives nothing, nothing is kept and the next call asks again.
std::optional<QString> RoomRootPrefs::current() {
  load();
  if (root_ && !root_->isEmpty()) return root_;
  std::optional<QString> d;
  try {
    d = defaultRoot_ ? defaultRoot_() : std::nullopt;
  } catch (const std::exception&) {
    d.reset();
  }
  if (d && !d->isEmpty()) {
    root_ = d;
    return d;
  }
  return std::nullopt;
}

void RoomRootPrefs::save(const QString& root) {
  const QString t = root.trimmed();
  root_ = t.isEmpty() ? std::nullopt : std::optional<QString>(t);
  // Keeps a later load from replacing the value just set with the one in the file. A blank root is
  // written as an empty string, which load ignores, so current falls back to the default.
  loaded_ = true;
  const auto f = file();
  if (!f) return;
  nlohmann::ordered_json j;
  j["root"] = t.toStdString();
  j["v"] = 2;
  writeFileQuietly(*f, QByteArray::fromStdString(j.dump()));
}

}  // namespace torvane::app::chat
