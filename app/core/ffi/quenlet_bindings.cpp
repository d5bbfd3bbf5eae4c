/*
 * Finds, opens and calls the native library through C function pointers. load() hands out an
 * object only when the library, its seven eager exports and the free function are all there, so
 * call() can use those pointers unchecked. A call passes JSON text in as UTF-8 and brings the
 * reply back as a QString; the argument is freed here, the reply by the library's own function.
 */
#include "app/core/ffi/quenlet_bindings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringDecoder>
#include <cstdlib>
#include <cstring>

#include "app/core/app_error.h"

namespace torvane::app {

namespace {
// The order must match the values of QuenletCall, because exportFor() uses the enum value as the
// index.
const char* const kEager[7] = {"qo_register_device", "qo_resolve_identity",   "qo_submit_user_key_add",
                               "qo_oidc_login",      "qo_sign_relay_serving", "qo_identity_export",
                               "qo_identity_import"};
}  // namespace

QString QuenletBindings::defaultLibraryPath() {
  const QString env = qEnvironmentVariable("TORVANE_QUENLET_LIB");
  if (!env.isEmpty()) return env;
  // The program's own run path does not reach a library Qt opens: the one beside the program
  // is named by its full path.
  if (QCoreApplication::instance()) {
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/libquenlet.so");
    if (QFileInfo::exists(beside)) return beside;
  }
  return QStringLiteral("libquenlet.so");
}

std::unique_ptr<QuenletBindings> QuenletBindings::load(const QString& path, QString* error) {
  // make_unique cannot reach the private constructor.
  std::unique_ptr<QuenletBindings> b(new QuenletBindings);
  b->lib_.setFileName(path);
  if (!b->lib_.load()) {
    if (error) *error = b->lib_.errorString();
    return nullptr;
  }
  for (int i = 0; i < 7; ++i) {
    b->eager_[i] = reinterpret_cast<Export>(b->lib_.resolve(kEager[i]));
    if (!b->eager_[i]) {
      if (error) *error = QStringLiteral("missing export ") + QLatin1String(kEager[i]);
      return nullptr;
    }
  }
  b->free_ = reinterpret_cast<FreeString>(b->lib_.resolve("qo_free_string"));
  if (!b->free_) {
    if (error) *error = QStringLiteral("missing export qo_free_string");
    return nullptr;
  }
  return b;
}

QuenletBindings::Export QuenletBindings::exportFor(QuenletCall fn) {
  if (fn != QuenletCall::openBrowser) return eager_[static_cast<int>(fn)];
  // A failed lookup leaves the pointer null, so the next call looks again.
  if (!openBrowser_) openBrowser_ = reinterpret_cast<Export>(lib_.resolve("qo_open_browser"));
  if (!openBrowser_) throw AppError(QStringLiteral("missing export qo_open_browser"));
  return openBrowser_;
}

QString QuenletBindings::call(QuenletCall fn, const QString& jsonText) {
  // Looked up before the buffer exists, since a missing export throws.
  Export f = exportFor(fn);
  const QByteArray utf8 = jsonText.toUtf8();
  char* arg = static_cast<char*>(std::malloc(static_cast<size_t>(utf8.size()) + 1));
  if (!arg) throw AppError(QStringLiteral("out of memory"));
  std::memcpy(arg, utf8.constData(), static_cast<size_t>(utf8.size()));
  arg[utf8.size()] = '\0';
  char* out = f(arg);
  // Freed before the null check, so the throws below cannot leak it.
  std::free(arg);
  if (!out) throw ReplyFormatError(QStringLiteral("native call returned no text"));
  const QByteArray bytes(out);
  free_(out);
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() converts only when its result is assigned to the QString, so hasError() has to be
  // asked afterwards.
  QString text = dec.decode(bytes);
  if (dec.hasError()) throw ReplyFormatError(QStringLiteral("native call returned text that is not UTF-8"));
  return text;
}

}  // namespace torvane::app
