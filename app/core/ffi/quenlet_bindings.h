#pragma once
// The native core library's exports, bound once: seven when the bindings are made,
// qo_open_browser at its first use. Used only on the native worker thread.
#include <QLibrary>
#include <QString>
#include <memory>

namespace torvane::app {

// The native functions, in the library's order.
enum class QuenletCall {
  registerDevice = 0,
  resolveIdentity = 1,
  submitUserKeyAdd = 2,
  oidcLogin = 3,
  signRelayServing = 4,
  identityExport = 5,
  identityImport = 6,
  openBrowser = 7,
};

class QuenletBindings {
 public:
  using Export = char* (*)(const char*);
  using FreeString = void (*)(char*);

  // libquenlet.so beside the program when it lies there, else the bare name for the system's
  // library search; $TORVANE_QUENLET_LIB overrides it.
  static QString defaultLibraryPath();
  // Opens the library; null with `error` set when it or one of the eager exports is missing.
  static std::unique_ptr<QuenletBindings> load(const QString& path, QString* error = nullptr);

  // One call: the text copied into a fresh NUL-terminated buffer, the reply copied out and
  // handed back to qo_free_string, the buffer freed, whatever fails. Throws ReplyFormatError
  // for a reply that is not UTF-8 or a null pointer, AppError for a missing export.
  QString call(QuenletCall fn, const QString& jsonText);

 private:
  QuenletBindings() = default;
  Export exportFor(QuenletCall fn);

  QLibrary lib_;
  Export eager_[7] = {};
  Export openBrowser_ = nullptr;
  FreeString free_ = nullptr;
};

}  // namespace torvane::app
