#include "app/ui/signin/login_texts.h"

#include "app/core/i18n.h"

namespace torvane::app::ui {

QStringList LoginTexts::providers() {
  return {QStringLiteral("google"), QStringLiteral("microsoft"), QStringLiteral("github"), QStringLiteral("apple")};
}

QString LoginTexts::providerName(const QString& id) {
  if (id == QLatin1String("google")) return QStringLiteral("Google");
  if (id == QLatin1String("microsoft")) return QStringLiteral("Microsoft");
  if (id == QLatin1String("github")) return QStringLiteral("GitHub");
  if (id == QLatin1String("apple")) return QStringLiteral("Apple");
  return id;
}

QString LoginTexts::providerButton(const QString& id) {
  const QString n = providerName(id);
  return i18n::tr(n + QStringLiteral("로 로그인"), QStringLiteral("Sign in with ") + n,
                  {.zh = QStringLiteral("使用 ") + n + QStringLiteral(" 登录"),
                   .zhHant = QStringLiteral("使用 ") + n + QStringLiteral(" 登入"),
                   .ja = n + QStringLiteral(" でログイン")});
}

QString LoginTexts::failure(const QString& message) {
  return i18n::tr(QStringLiteral("소셜 로그인 실패: "), QStringLiteral("Social login failed: "),
                  {.zh = QStringLiteral("社交登录失败："),
                   .zhHant = QStringLiteral("社交登入失敗："),
                   .ja = QStringLiteral("ソーシャルログインに失敗: ")}) +
         message;
}

QString LoginTexts::retry() {
  return i18n::tr(QStringLiteral("다시 시도"), QStringLiteral("Retry"),
                  {.zh = QStringLiteral("重试"), .zhHant = QStringLiteral("重試"), .ja = QStringLiteral("再試行")});
}

QString LoginTexts::waiting() {
  return i18n::tr(QStringLiteral("로그인 중…"), QStringLiteral("Signing in…"),
                  {.zh = QStringLiteral("登录中…"),
                   .zhHant = QStringLiteral("登入中…"),
                   .ja = QStringLiteral("ログイン中…")});
}

QString LoginTexts::cancel() {
  return i18n::tr(QStringLiteral("취소"), QStringLiteral("Cancel"),
                  {.zh = QStringLiteral("取消"), .zhHant = QStringLiteral("取消"), .ja = QStringLiteral("キャンセル")});
}

}  // namespace torvane::app::ui
