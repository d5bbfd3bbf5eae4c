/*
 * Builds the sign-in texts by handing i18n::tr a variant per language at each call. Provider ids
 * are turned into display names before they go into a sentence. failure() joins a translated
 * prefix to the given message, which asSentence() either replaces with a translated sentence or
 * only tidies.
 */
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
  // An unknown id comes back unchanged, so a button or failure text for it still names something.
  return id;
}

QString LoginTexts::providerButton(const QString& id) {
  const QString n = providerName(id);
  return i18n::tr(n + QStringLiteral("로 로그인"), QStringLiteral("Sign in with ") + n,
                  {.zh = QStringLiteral("使用 ") + n + QStringLiteral(" 登录"),
                   .zhHant = QStringLiteral("使用 ") + n + QStringLiteral(" 登入"),
                   .ja = n + QStringLiteral(" でログイン")});
}

namespace {

// A failure's message as a sentence: without the error-kind prefix, capitalised, with a full stop.
QString asSentence(QString m) {
  // Trimmed first because the prefix is looked for at the very start; 11 is the length of
  // "Exception: ".
  m = m.trimmed();
  if (m.startsWith(QLatin1String("Exception: "))) m = m.mid(11).trimmed();
  const QString unavailable = QStringLiteral("social login is not available for ");
  // The match is case-sensitive, so it has to come before the capitalising below. "social login is
  // not available for github" becomes the translated sentence with "GitHub" in it.
  if (m.startsWith(unavailable)) {
    const QString n = LoginTexts::providerName(m.mid(unavailable.size()).trimmed());
    return i18n::tr(QStringLiteral("로그인 서버가 지금은 ") + n +
                        QStringLiteral(" 로그인을 제공하지 않습니다. 다른 방법으로 로그인해 주세요."),
                    QStringLiteral("The sign-in server does not offer ") + n +
                        QStringLiteral(" sign-in right now. Please choose another provider."),
                    {.zh = QStringLiteral("登录服务器目前不提供 ") + n + QStringLiteral(" 登录。请选择其他方式。"),
                     .zhHant = QStringLiteral("登入伺服器目前不提供 ") + n + QStringLiteral(" 登入。請選擇其他方式。"),
                     .ja = QStringLiteral("ログインサーバーは現在 ") + n +
                           QStringLiteral(" でのログインを提供していません。別の方法を選んでください。")});
  }
  // The first and last characters are read below, which needs a non-empty string.
  if (m.isEmpty()) return m;
  m[0] = m[0].toUpper();
  static const QString kEnds = QStringLiteral(".!?。！？");
  const char16_t last = m.back().unicode();
  // The ranges cover kana and Han characters, so a message ending in 失敗 gets the full-width stop.
  // Hangul lies outside them and takes the plain one, as Latin text does: "timeout" becomes
  // "Timeout.". A message that already ends in one of kEnds stays as it is.
  const bool kanaOrHan = (last >= 0x3040 && last <= 0x30FF) || (last >= 0x3400 && last <= 0x9FFF);
  if (!kEnds.contains(m.back())) m += kanaOrHan ? QStringLiteral("。") : QStringLiteral(".");
  return m;
}

}  // namespace

QString LoginTexts::failure(const QString& message) {
  return i18n::tr(QStringLiteral("소셜 로그인 실패: "), QStringLiteral("Social login failed: "),
                  {.zh = QStringLiteral("社交登录失败："),
                   .zhHant = QStringLiteral("社交登入失敗："),
                   .ja = QStringLiteral("ソーシャルログインに失敗: ")}) +
         asSentence(message);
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
