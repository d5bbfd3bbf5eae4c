/*
 * Registers this program as the user's handler of the torvane scheme and checks that registration.
 * registerScheme writes the desktop entry, with its command from execLine, and then passes the
 * current mimeapps.list through withDefaultHandler. registered reads both files back with valueOf,
 * so it reflects what is on disk and not an earlier call. The only state is the pair of base
 * folders in homes_.
 */
#include "app/core/platform/desktop_scheme.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <algorithm>

namespace torvane::app {

namespace {

const QString kDefaultsGroup = QStringLiteral("[Default Applications]");

// A file that cannot be opened reads as empty text: registerScheme then starts a new list, and
// registered finds no handler.
QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// Creates missing parent folders and replaces the file only at commit, so a failed write leaves
// the earlier mimeapps.list as it was.
std::optional<QString> writeText(const QString& path, const QString& text) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return QStringLiteral("cannot create the folder of ") + path;
  QSaveFile f(path);
  const QByteArray bytes = text.toUtf8();
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
    return QStringLiteral("cannot write ") + path + QStringLiteral(": ") + f.errorString();
  return std::nullopt;
}

// The value of `key` in the group `group` of a desktop-entry style text.
std::optional<QString> valueOf(const QString& text, const QString& group, const QString& key) {
  bool inGroup = false;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      // Every header line switches the flag, so a key of the same name in another group is not
      // taken.
      inGroup = line == group;
      continue;
    }
    if (!inGroup) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // The first match wins, and only the first "=" splits the line: "Exec=a=b" gives "a=b".
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
  }
  return std::nullopt;
}

}  // namespace

XdgHomes XdgHomes::fromEnvironment() {
  const QString home = QDir::homePath();
  XdgHomes h;
  h.dataHome = qEnvironmentVariable("XDG_DATA_HOME");
  // A variable that is set but empty counts as unset.
  if (h.dataHome.isEmpty()) h.dataHome = home + QStringLiteral("/.local/share");
  h.configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (h.configHome.isEmpty()) h.configHome = home + QStringLiteral("/.config");
  return h;
}

QString DesktopScheme::desktopFilePath() const {
  return homes_.dataHome + QStringLiteral("/applications/") + QLatin1String(kDesktopFile);
}

QString DesktopScheme::mimeAppsPath() const { return homes_.configHome + QStringLiteral("/mimeapps.list"); }

QString DesktopScheme::execLine(const QString& program) {
  // A path without reserved characters stays bare: xdg-open's generic opener (no desktop
  // environment) takes the Exec line's first word as it stands, quotes and all.
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  const bool bare = !program.isEmpty() &&
                    std::none_of(program.begin(), program.end(), [](QChar c) { return kReserved.contains(c); });
  // "%" is not among the reserved characters, so it is doubled here too: /opt/a%b gives /opt/a%%b
  // %u.
  if (bare) return QString(program).replace(QLatin1Char('%'), QStringLiteral("%%")) + QStringLiteral(" %u");
  // Inside a quoted argument `"`, `` ` ``, `$` and `\` take a backslash; the value's own
  // escape rule then doubles every backslash; `%` is written `%%`.
  QString quoted;
  // The path /opt/my $app becomes "/opt/my \\$app" %u, and a backslash in the path becomes four.
  // An empty program also comes here and gives "" %u.
  for (const QChar c : program) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$'))
      quoted += QStringLiteral("\\\\") + c;
    else if (c == QLatin1Char('\\'))
      quoted += QStringLiteral("\\\\\\\\");
    else if (c == QLatin1Char('%'))
      quoted += QStringLiteral("%%");
    else
      quoted += c;
  }
  return QLatin1Char('"') + quoted + QStringLiteral("\" %u");
}

QString DesktopScheme::withDefaultHandler(const QString& mimeApps) {
  const QString entry = QLatin1String(kMimeType) + QLatin1Char('=') + QLatin1String(kDesktopFile);
  // Blank lines at the end are dropped and a single line break is added back on return, so
  // repeated registration does not make the file grow.
  QStringList lines = mimeApps.isEmpty() ? QStringList() : mimeApps.split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  qsizetype group = -1;
  for (qsizetype i = 0; i < lines.size(); ++i)
    if (lines[i].trimmed() == kDefaultsGroup) group = i;
  // Without the group, it is added at the end, after a blank line if there is other text.
  if (group < 0) {
    if (!lines.isEmpty()) lines << QString();
    lines << kDefaultsGroup << entry;
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
  }
  qsizetype end = group + 1;
  bool replaced = false;
  // Goes through the group up to the next header or the end of the text; end is then also where
  // the search for the insertion point starts.
  for (; end < lines.size() && !lines[end].trimmed().startsWith(QLatin1Char('[')); ++end) {
    const qsizetype eq = lines[end].indexOf(QLatin1Char('='));
    if (eq > 0 && lines[end].left(eq).trimmed() == QLatin1String(kMimeType)) {
      if (replaced) {
        // Only one line for the scheme is kept. Stepping end back makes the loop's increment land
        // on the line that moved into this place, which would otherwise be skipped.
        lines.removeAt(end--);
        continue;
      }
      // The whole line is replaced, including any other handlers it listed.
      lines[end] = entry;
      replaced = true;
    }
  }
  if (!replaced) {
    // After the group's last entry, before the blank lines that end it.
    qsizetype at = end;
    while (at > group + 1 && lines[at - 1].trimmed().isEmpty()) --at;
    lines.insert(at, entry);
  }
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::optional<QString> DesktopScheme::registerScheme(const QString& program) const {
  // A line break would end the Exec line and let the rest of the path be read as further lines of
  // the entry, so it is refused before anything is written.
  if (program.contains(QLatin1Char('\n')) || program.contains(QLatin1Char('\r')))
    return QStringLiteral("the program path holds a line break");
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Torvane\n"
                            "Exec=") +
                        execLine(program) +
                        QStringLiteral(
                            "\n"
                            "MimeType=x-scheme-handler/torvane;\n"
                            "NoDisplay=true\n"
                            "Terminal=false\n");
  // The entry goes first: if it cannot be written, mimeapps.list is left alone and does not come
  // to name a missing entry.
  if (auto e = writeText(desktopFilePath(), entry)) return e;
  return writeText(mimeAppsPath(), withDefaultHandler(readText(mimeAppsPath())));
}

bool DesktopScheme::registered() const {
  const auto handler = valueOf(readText(mimeAppsPath()), kDefaultsGroup, QLatin1String(kMimeType));
  // The value may list several handlers, and only the first counts:
  // "torvane.desktop;other.desktop;" passes, the reverse order does not. An empty list yields an
  // empty name and fails.
  if (!handler || handler->split(QLatin1Char(';'), Qt::SkipEmptyParts).value(0) != QLatin1String(kDesktopFile))
    return false;
  const QString entry = readText(desktopFilePath());
  const auto exec = valueOf(entry, QStringLiteral("[Desktop Entry]"), QStringLiteral("Exec"));
  const auto mime = valueOf(entry, QStringLiteral("[Desktop Entry]"), QStringLiteral("MimeType"));
  // Exec only has to be non-empty; the scheme may stand anywhere in the MimeType list.
  return exec && !exec->isEmpty() && mime &&
         mime->split(QLatin1Char(';'), Qt::SkipEmptyParts).contains(QLatin1String(kMimeType));
}

}  // namespace torvane::app
