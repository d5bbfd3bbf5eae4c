#pragma once
// The `torvane:` URL scheme for this user on a freedesktop system: the desktop entry
// torvane.desktop under $XDG_DATA_HOME/applications names this program, and mimeapps.list under
// $XDG_CONFIG_HOME makes it the default handler of x-scheme-handler/torvane, the same entry
// `xdg-mime default` writes.
#include <QString>
#include <optional>

namespace torvane::app {

struct XdgHomes {
  QString dataHome;    // $XDG_DATA_HOME, else ~/.local/share
  QString configHome;  // $XDG_CONFIG_HOME, else ~/.config
  static XdgHomes fromEnvironment();
};

class DesktopScheme {
 public:
  static constexpr const char* kDesktopFile = "torvane.desktop";
  static constexpr const char* kMimeType = "x-scheme-handler/torvane";

  explicit DesktopScheme(XdgHomes homes = XdgHomes::fromEnvironment()) : homes_(std::move(homes)) {}

  QString desktopFilePath() const;
  QString mimeAppsPath() const;
  // Writes the desktop entry for `program` and the default-handler line; the error text, or
  // none when both were written.
  std::optional<QString> registerScheme(const QString& program) const;
  // True when this user's default handler of the scheme is our desktop entry and that entry
  // has an Exec command for the scheme.
  bool registered() const;

  // `program` for an Exec line (desktop entry rules: bare without reserved characters, else
  // quoted), followed by " %u".
  static QString execLine(const QString& program);
  // The mimeapps.list text with the default for the scheme set in [Default Applications];
  // everything else is kept as it was.
  static QString withDefaultHandler(const QString& mimeApps);

 private:
  XdgHomes homes_;
};

}  // namespace torvane::app
