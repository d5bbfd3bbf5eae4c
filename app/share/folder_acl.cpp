/*
 * Holds two tables in memory, account ids per share and file keys per account, and mirrors them in
 * one JSON file. Each change follows the same path: load() first, then the edit, then a higher
 * revision_, then save(), which rewrites the whole file from both tables. The payload functions
 * build the service's lists from the same tables without touching the disk. Keys that are entirely
 * lower-case can be matched against the real folders by restoreKeyCase and renamed.
 */
#include "app/share/folder_acl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <charconv>
#include <cmath>


namespace torvane::app {

using ordered_json = nlohmann::ordered_json;

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A JSON number as an account id: integers exactly, fractions truncated toward zero.
std::optional<int64_t> accountOf(const nlohmann::json& v) {
  // Unsigned values are tested first because is_number_integer() is true for them too, and a value
  // above INT64_MAX would then turn negative.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound lies a little below 2^63 (about 9.223e18), so the cast that follows stays in
    // range; casting a double outside it is undefined. 7.9 gives 7 and -7.9 gives -7.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// A decimal account id written as text, read without going through a double.
std::optional<int64_t> parseAccount(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars does not accept a leading "+", so it is skipped here.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text has to be used up: "12a" stops at "a" and gives nothing, as do an empty text
  // and a number too large for int64_t.
  if (b == e || ec != std::errc() || p != e) return std::nullopt;
  return v;
}

}  // namespace

FolderAclStore::FolderAclStore(std::function<std::optional<QString>()> folder,
                               std::function<QCoro::Task<void>(QString)> log)
    : folder_(std::move(folder)), log_(std::move(log)) {}

// Without a folder callback, or when it gives no folder or an empty one, there is no path, and
// load() and save() both do nothing.
std::optional<QString> FolderAclStore::filePath() const {
  std::optional<QString> dir = folder_ ? folder_() : std::nullopt;
  if (!dir || dir->isEmpty()) return std::nullopt;
  return QDir(*dir).filePath(QString::fromLatin1(kFileName));
}

bool FolderAclStore::keepAside(const QString& path, const QString& why) {
  QString aside = path + QStringLiteral(".damaged");
  // Earlier damaged copies are kept: the names tried are ".damaged", then ".damaged.1",
  // ".damaged.2" and so on until one is free.
  for (int n = 1; QFileInfo::exists(aside); ++n) aside = path + QStringLiteral(".damaged.%1").arg(n);
  if (QFile::rename(path, aside)) {
    // The message is just stored here, because this function is no coroutine; load() awaits the
    // log with it afterwards.
    pendingLog_ =
        QStringLiteral("folder_acl.json could not be read (%1); kept as %2").arg(why, QFileInfo(aside).fileName());
    return true;
  }
  pendingLog_ = QStringLiteral("folder_acl.json could not be read (%1) nor moved aside; it is left unchanged").arg(why);
  return false;
}

QCoro::Task<void> FolderAclStore::load() {
  if (loaded_) co_return;
  // Set before the reading, so a failed read is not repeated in this run and the tables start out
  // empty.
  loaded_ = true;
  const std::optional<QString> path = filePath();
  if (!path || !QFileInfo::exists(*path)) co_return;

  QString failure;
  {
    // The enclosing block closes the file before keepAside renames it, since an open file cannot
    // be renamed on some systems.
    QFile f(*path);
    if (!f.open(QIODevice::ReadOnly)) {
      failure = QStringLiteral("unreadable");
    } else {
      const QByteArray bytes = f.readAll();
      // With exceptions turned off, a parse error comes back as a discarded value, which the next
      // test looks for.
      nlohmann::json top = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
      if (top.is_discarded()) {
        failure = QStringLiteral("bad JSON");
      } else if (!top.is_object()) {
        failure = QStringLiteral("not an object");
      } else {
        auto sharesIt = top.find("shares");
        const bool current = sharesIt != top.end() && sharesIt->is_object();
        // Two layouts are read. When "shares" is an object, the shares are taken from it;
        // otherwise the top level itself maps share names to account lists, and the keys "shares"
        // and "files" are passed over there. A later save writes the nested layout.
        const nlohmann::json& src = current ? *sharesIt : top;
        for (auto it = src.begin(); it != src.end(); ++it) {
          if (!current && (it.key() == "shares" || it.key() == "files")) continue;
          if (!it->is_array()) continue;
          AccountSet set;
          for (const auto& e : *it)
            if (std::optional<int64_t> a = accountOf(e)) set.insert(*a);
          shares_.at(qs(it.key())) = std::move(set);
        }
        auto filesIt = top.find("files");
        if (filesIt != top.end() && filesIt->is_object()) {
          for (auto it = filesIt->begin(); it != filesIt->end(); ++it) {
            std::optional<int64_t> account = parseAccount(it.key());
            if (!account || !it->is_array()) continue;
            OrderedSet<QString> keys;
            for (const auto& e : *it)
              if (e.is_string()) keys.insert(qs(e.get_ref<const std::string&>()));
            files_.at(*account) = std::move(keys);
          }
        }
      }
    }
  }
  if (!failure.isEmpty()) {
    // Saving stays blocked for the rest of the run if the unreadable file is still in place, so
    // that save() cannot replace it.
    saveBlocked_ = !keepAside(*path, failure);
    co_await log_(std::exchange(pendingLog_, {}));
  }
}

// The empty set is static so that the returned reference stays valid. A reference to a stored set
// holds just until the next change, since the map keeps its entries in a vector that may move
// them.
const AccountSet& FolderAclStore::allowed(const QString& share) const {
  static const AccountSet kEmpty;
  const AccountSet* s = shares_.find(share);
  return s ? *s : kEmpty;
}

QCoro::Task<void> FolderAclStore::setAllowed(const QString& share, AccountSet accounts) {
  // The file's entries have to be in memory before the edit, because save() writes the tables as
  // they stand.
  co_await load();  // a change before the first read would otherwise write over the file
  if (accounts.empty())
    shares_.erase(share);
  else
    shares_.at(share) = std::move(accounts);
  // Raised even if the new set equals the old one; addFile and removeFiles raise it just when
  // something changed.
  ++revision_;
  co_await save();
}

// "a//./b/" becomes "a/b", and "./" becomes an empty text.
QString FolderAclStore::normalizeRel(const QString& relPath) {
  QStringList kept;
  for (const QString& part : relPath.split(QLatin1Char('/')))
    if (!part.isEmpty() && part != QStringLiteral(".")) kept << part;
  return kept.join(QLatin1Char('/'));
}

namespace {

// Counts the pieces after the share name, and so the folder listings made for one key.
constexpr int kMaxKeyPieces = 64;
constexpr int kMaxFolderEntries = 100000;

// The real key of a lower-cased one: its share among `shares` and each piece in its folder,
// compared lower-cased; none unless every step finds exactly one entry.
std::optional<QString> realKey(const QString& key, const std::vector<std::pair<QString, QString>>& shares) {
  // With shares holding ("Docs", "/srv/d"), the key "docs/a/b.txt" looks for "a" in /srv/d. If
  // that finds "A", it looks for "b.txt" in /srv/d/A, and a file "B.txt" there gives
  // "Docs/A/B.txt".
  const qsizetype slash = key.indexOf(QLatin1Char('/'));
  if (slash <= 0) return std::nullopt;
  const QString shareLower = key.left(slash);
  const QStringList pieces = key.mid(slash + 1).split(QLatin1Char('/'));
  if (pieces.size() > kMaxKeyPieces) return std::nullopt;
  const std::pair<QString, QString>* share = nullptr;
  for (const auto& s : shares) {
    if (s.first.toLower() != shareLower) continue;
    // Two shares that differ just in case leave it open which one was meant, so the key is given
    // up.
    if (share) return std::nullopt;
    share = &s;
  }
  if (!share) return std::nullopt;
  QString folder = share->second;
  QStringList real;
  for (const QString& piece : pieces) {
    // An empty piece names no entry, and ".." would lead out of the share's folder.
    if (piece.isEmpty() || piece == QLatin1String("..")) return std::nullopt;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                     QDir::NoDotAndDotDot);
    if (names.size() > kMaxFolderEntries) return std::nullopt;
    QString hit;
    for (const QString& n : names) {
      if (n.toLower() != piece) continue;
      // A second entry with the same lower-cased name, such as "A.txt" beside "a.txt", makes the
      // match ambiguous.
      if (!hit.isEmpty()) return std::nullopt;
      hit = n;
    }
    if (hit.isEmpty()) return std::nullopt;
    real << hit;
    folder = folder + QLatin1Char('/') + hit;
  }
  return share->first + QLatin1Char('/') + real.join(QLatin1Char('/'));
}

}  // namespace

QCoro::Task<bool> FolderAclStore::restoreKeyCase(std::vector<std::pair<QString, QString>> shares) {
  co_await load();
  bool changed = false;
  // Renames are collected first and applied after the loops, because changing a set while its
  // items are walked would invalidate the iteration.
  std::vector<std::pair<int64_t, std::pair<QString, QString>>> renames;
  for (const auto& [account, keys] : files_.items()) {
    for (const QString& k : keys.items()) {
      // Looked at once its share is listed (the list may not be there yet at the first push).
      const QString shareLower = k.section(QLatin1Char('/'), 0, 0);
      const bool listed = std::any_of(shares.begin(), shares.end(),
                                      [&](const auto& s) { return s.first.toLower() == shareLower; });
      // The order of the tests matters: insert() comes last, so a key is marked as looked at just
      // when it is lower-case and its share is listed. A key whose share is not listed yet stays
      // unmarked and gets its turn in a later call.
      if (k != k.toLower() || !listed || !caseLooked_.insert(k)) continue;
      const std::optional<QString> real = realKey(k, shares);
      if (real && *real != k) renames.push_back({account, {k, *real}});
    }
  }
  for (const auto& [account, rename] : renames) {
    OrderedSet<QString>& set = files_.at(account);
    // If the set already holds the real key, the insert adds nothing and the two entries become
    // one.
    set.erase(rename.first);
    set.insert(rename.second);
    changed = true;
  }
  if (!changed) co_return false;
  ++revision_;
  co_await save();
  co_return true;
}

// Normalising the path gives different spellings of one file the same key, so insert() can detect
// duplicates.
QString FolderAclStore::fileKey(const QString& share, const QString& relPath) {
  return share + QLatin1Char('/') + normalizeRel(relPath);
}

QCoro::Task<void> FolderAclStore::addFile(const QString& share, int64_t account, const QString& relPath) {
  co_await load();
  const QString key = fileKey(share, relPath);
  // An empty path leaves just "share/", which names no single file and is not stored.
  if (key.endsWith(QLatin1Char('/'))) co_return;
  // at() creates the account's set when needed. A first key is certain to be inserted, so this
  // early return leaves no new empty set behind.
  if (!files_.at(account).insert(key)) co_return;
  ++revision_;
  co_await save();
}

QCoro::Task<void> FolderAclStore::removeFiles(int64_t account, const OrderedSet<QString>& keys) {
  co_await load();
  OrderedSet<QString>* set = files_.find(account);
  if (!set || keys.empty()) co_return;
  const size_t before = set->size();
  // Older files hold keys lower-cased; a grant taken back goes in that form too.
  for (const QString& k : keys.items()) {
    set->erase(k);
    set->erase(k.toLower());
  }
  // Read before the account may be erased, since that destroys the set this pointer refers to.
  const size_t after = set->size();
  if (set->empty()) files_.erase(account);
  if (after == before) co_return;
  ++revision_;
  co_await save();
}

ordered_json FolderAclStore::aclPayload() const {
  ordered_json out = ordered_json::array();
  for (const auto& [share, set] : shares_.items()) {
    ordered_json e;
    e["share"] = share.toStdString();
    // Sorting makes the list independent of the order in which accounts were added.
    e["accounts"] = set.sorted();
    out.push_back(std::move(e));
  }
  return out;
}

ordered_json FolderAclStore::fileAclPayload() const {
  ordered_json out = ordered_json::array();
  for (const auto& [account, keys] : files_.items()) {
    // An account whose stored list was empty is left out of the payload, though toFileText still
    // writes it.
    if (keys.empty()) continue;
    ordered_json paths = ordered_json::array();
    for (const QString& k : keys.sorted()) paths.push_back(k.toStdString());
    ordered_json e;
    e["account"] = account;
    e["paths"] = std::move(paths);
    out.push_back(std::move(e));
  }
  return out;
}

std::string FolderAclStore::toFileText() const {
  ordered_json shares = ordered_json::object();
  for (const auto& [share, set] : shares_.items()) shares[share.toStdString()] = set.sorted();
  ordered_json files = ordered_json::object();
  for (const auto& [account, keys] : files_.items()) {
    ordered_json paths = ordered_json::array();
    for (const QString& k : keys.sorted()) paths.push_back(k.toStdString());
    // JSON object keys are texts, so the id is written in decimal and read back through
    // parseAccount.
    files[std::to_string(account)] = std::move(paths);
  }
  ordered_json top;
  top["shares"] = std::move(shares);
  top["files"] = std::move(files);
  return top.dump();
}

QCoro::Task<void> FolderAclStore::save() {
  const std::optional<QString> path = filePath();
  if (!path || saveBlocked_) co_return;
  const std::string text = toFileText();
  // QSaveFile writes to a temporary file and replaces the old one at commit(), so an interrupted
  // or short write leaves the previous file as it was.
  QSaveFile f(*path);
  if (!f.open(QIODevice::WriteOnly)) co_return;
  if (f.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    f.cancelWriting();
    co_return;
  }
  f.commit();
}

}  // namespace torvane::app
