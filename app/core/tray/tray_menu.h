#pragma once
// What the tray shows, as plain values built from the app's state: the icon, the tooltip, the
// menu (with its submenus) and the signature that tells whether any of it changed.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace torvane::app {

class AppState;
class LocaleController;

struct TrayItem {
  enum class Kind { item, check, separator, submenu };
  Kind kind = Kind::item;
  QString key;  // empty for separators
  QString label;
  bool enabled = true;
  bool checked = false;
  std::vector<TrayItem> children;  // a submenu's items

  static TrayItem separator() { return TrayItem{Kind::separator, {}, {}, true, false, {}}; }
  bool operator==(const TrayItem&) const = default;
};
using TrayMenu = std::vector<TrayItem>;

struct TrayExitCandidate {
  uint64_t virtualId = 0;
  QString label;
};

// The state the tray depends on, read once per rebuild.
struct TrayInputs {
  QString langName;               // the current language's name
  std::optional<QString> locale;  // the chosen locale's encoded form
  bool loggedIn = false;
  QString email;  // empty when none
  bool tunnelActive = false;
  bool busy = false;
  std::optional<QString> overlayAddress;
  QString hostName;
  std::optional<uint64_t> vpnConsumeVid;
  bool shareAsExitNode = false;
  std::optional<QString> exitLabel;  // none when the exit device is not in the list
  QString pelsuneLabel;
  std::vector<TrayExitCandidate> exitCandidates;
  std::vector<QString> offeredLocales;  // encoded forms, in LocaleController's order

  static TrayInputs from(const AppState& state, const LocaleController& locale);
  // The exit label, else the exit's virtual id in decimal.
  QString shownExitLabel() const;
};

namespace tray {

QString iconFile(const TrayInputs& in);
QString toolTip(const TrayInputs& in);
QString signature(const TrayInputs& in);
TrayMenu buildMenu(const TrayInputs& in);
// A device's name, else the word for device and its virtual id in lower-case hexadecimal.
QString deviceLabel(const QString& deviceName, uint64_t virtualId);
// The label of the Pelsune item: the projects text and the talk project's job summary.
QString pelsuneLabel(bool hasRoot, bool hasProject, int jobs, int pending);
QString localeLabel(const QString& encoded);

}  // namespace tray
}  // namespace torvane::app
