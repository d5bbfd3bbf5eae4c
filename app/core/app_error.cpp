/*
 * Turns exceptions into text: the exception_ptr overload rethrows to recover the type, then hands
 * a std::exception to the other overload, which singles out AppError by dynamic_cast.
 */
#include "app/core/app_error.h"

namespace torvane::app {

QString errorText(const std::exception& e) {
  if (auto* a = dynamic_cast<const AppError*>(&e)) return QStringLiteral("Exception: ") + a->message();
  return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr e) {
  try {
    // Rethrowing a null pointer is undefined, so null skips to the last return.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return errorText(x);
  } catch (...) {
    return QStringLiteral("unknown error");  // not a std::exception: nothing more to tell
  }
  return QStringLiteral("unknown error");
}

}  // namespace torvane::app
