/*
 * Supplies the message text with its outside effects (opening links, the clipboard, the clock,
 * timers) as functions that start with the desktop's own and can be replaced one by one. Link host
 * names come from a settings file at the first request for them, unless setHosts() has given them
 * before. The preview fetcher is likewise made at first need. QML receives the object that belongs
 * to its engine's chat screen environments, not a new one.
 */
#include "app/ui/chat/chat_text_env.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>
#include <QTimer>

#include "app/core/i18n.h"
#include "app/core/prefs_file.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_text_store.h"
#include "app/ui/chat/core/preview_fetch.h"

namespace torvane::app::ui {

void loadLinkHosts(WebTargetHosts& web, VideoSiteHosts& video) {
  const auto dir = supportDir();
  // Without a folder or a readable file both structures keep the values they came with.
  if (!dir) return;
  const auto j = readPrefsObject(*dir + QStringLiteral("/link_hosts.json"));
  if (!j) return;
  auto take = [&](const char* key, QString& into) {
    const auto it = j->find(key);
    // Keys are judged one by one, so a bad entry does not spoil the others: {"grok": "", "claude":
    // 5, "naver": "a.example"} changes only naver.
    if (it != j->end() && it->is_string() && !it->get<std::string>().empty())
      into = QString::fromStdString(it->get<std::string>());
  };
  take("chatgpt", web.chatgpt);
  take("claude", web.claude);
  take("copilot", web.copilot);
  take("deepseek", web.deepseek);
  take("grok", web.grok);
  take("naver", web.naver);
  take("translate", web.translate);
  take("videoShortHost", video.shortHost);
  take("videoDomain", video.mainDomain);
  take("videoOembed", video.oembed);
  take("videoThumbnails", video.thumbnails);
}

ChatTextEnv* ChatTextEnv::create(QQmlEngine* engine, QJSEngine*) {
  ChatScreenEnvs* envs = chatScreensOf(engine);
  // There is no object to fall back on, so a missing environment ends the program here.
  if (!envs) qFatal("ChatTextEnv: the engine was handed no chat screen environments");
  // QML would otherwise take ownership of the singleton and delete it with the engine, although
  // ChatScreenEnvs holds it.
  QJSEngine::setObjectOwnership(&envs->text(), QJSEngine::CppOwnership);
  return &envs->text();
}

ChatTextEnv::ChatTextEnv(QObject* parent)
    : QObject(parent),
      opener_([](const QUrl& u) { return QDesktopServices::openUrl(u); }),
      clipboard_([](const QString& t) {
        // Without a clipboard object the copy is silently skipped.
        if (auto* c = QGuiApplication::clipboard()) c->setText(t);
      }),
      clock_([] { return QDateTime::currentMSecsSinceEpoch(); }),
      scheduler_([](int ms, QObject* ctx, std::function<void()> fn) { QTimer::singleShot(ms, ctx, std::move(fn)); }) {}

ChatTextEnv::~ChatTextEnv() = default;

void ChatTextEnv::ensureHosts() {
  if (hostsLoaded_) return;
  // Set before the load and whatever its outcome, so the file is read at most once per object;
  // later edits to it are not picked up.
  hostsLoaded_ = true;
  loadLinkHosts(web_, video_);
}

const WebTargetHosts& ChatTextEnv::webHosts() {
  ensureHosts();
  return web_;
}

const VideoSiteHosts& ChatTextEnv::videoHosts() {
  ensureHosts();
  return video_;
}

void ChatTextEnv::setHosts(WebTargetHosts web, VideoSiteHosts video) {
  // Marks the hosts as loaded so that a later webHosts() or videoHosts() does not overwrite the
  // given names from the file.
  hostsLoaded_ = true;
  web_ = std::move(web);
  video_ = std::move(video);
}

std::shared_ptr<PreviewFetcher> ChatTextEnv::fetcher() {
  // A fetcher set before the first call keeps the network one from being built. Setting an empty
  // pointer brings this default back at the next call.
  if (!fetcher_) fetcher_ = std::make_shared<GuardedHttpFetcher>(std::make_shared<SystemResolver>(), AddressGuard());
  return fetcher_;
}

namespace message_texts {
namespace {
using i18n::t5;
}  // namespace
// These are functions, not constants, so each call picks the wording for the language current at
// that time.
QString copy() { return t5("복사", "Copy", "复制", "複製", "コピー"); }
QString copied() { return t5("복사됨", "Copied", "已复制", "已複製", "コピーしました"); }
QString highlight() { return t5("형광펜", "Highlight", "高亮", "螢光標記", "ハイライト"); }
QString unhighlight() { return t5("형광펜 지우기", "Unhighlight", "取消高亮", "取消螢光標記", "ハイライト解除"); }
QString copyAll() { return t5("전체 복사", "Copy all", "复制全部", "複製全部", "すべてコピー"); }
QString quoteForAi() { return t5("대화 선택", "Quote for AI", "引用给 AI", "引用給 AI", "AI に引用"); }
QString askAi() { return t5("AI문의", "Ask AI", "询问 AI", "詢問 AI", "AI に質問"); }
QString otherAi() { return t5("다른 AI…", "Other AI…", "其他 AI…", "其他 AI…", "他の AI…"); }
QString linkFailure() {
  return t5("링크를 열 수 없습니다", "Could not open link", "无法打开链接", "無法開啟連結", "リンクを開けません");
}
QString me() { return t5("나", "Me", "我", "我", "自分"); }
QString naverSearch() { return t5("네이버 검색", "Naver Search", "Naver 搜索", "Naver 搜尋", "Naver 検索"); }
QString googleTranslate() { return t5("구글 번역", "Google Translate", "谷歌翻译", "Google 翻譯", "Google 翻訳"); }
}  // namespace message_texts

}  // namespace torvane::app::ui
