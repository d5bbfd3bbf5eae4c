#pragma once
// What the message text reaches outside itself, each injectable: the chat store (highlights,
// composer quotes, asking the AI, the current room, mentions), opening links, the clipboard, the
// clock and one-shot timers, the web host names (settings) and the link preview fetcher.
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>

#include "app/ui/chat/core/link_meta.h"
#include "app/ui/chat/core/message_text.h"

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class PreviewFetcher;

// The chat store as the message text uses it.
class MessageTextStore {
 public:
  virtual ~MessageTextStore() = default;
  // The current thread's id when it is a room, else empty.
  virtual QString currentRoomId() const = 0;
  // The signed-in user's e-mail, empty before sign-in.
  virtual QString userEmail() const = 0;
  // Adds or removes `text` in the highlights of message `index` of thread `threadId`, saves.
  virtual void toggleHighlight(const QString& threadId, int index, const QString& text) = 0;
  virtual void addComposerQuote(const QString& roomId, const QString& author, const QString& text, bool fromAi) = 0;
  // A new one-to-one thread that asks the AI about `text`.
  virtual void askAiAbout(const QString& text) = 0;
  // The mentions of the room on screen inside `text`.
  virtual QList<MentionRange> mentionRanges(const QString& text) const = 0;
};

// Host names of the other-AI sheet's web targets (settings; these are the defaults).
struct WebTargetHosts {
  QString chatgpt = QStringLiteral("chatgpt.com");
  QString claude = QStringLiteral("claude.ai");
  QString copilot = QStringLiteral("copilot.microsoft.com");
  QString deepseek = QStringLiteral("chat.deepseek.com");
  QString grok = QStringLiteral("grok.com");
  QString naver = QStringLiteral("search.naver.com");
  QString translate = QStringLiteral("translate.google.com");
};

// The web hosts from link_hosts.json in the support folder (each key optional).
void loadLinkHosts(WebTargetHosts& web, VideoSiteHosts& video);

// One per engine, kept with its chat screen environments (ChatScreenEnvs::text); QML's singleton
// is that engine's one.
class ChatTextEnv : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static ChatTextEnv* create(QQmlEngine* engine, QJSEngine*);
  explicit ChatTextEnv(QObject* parent);
  ~ChatTextEnv() override;

  using Opener = std::function<bool(const QUrl&)>;
  using Clock = std::function<qint64()>;
  using Scheduler = std::function<void(int ms, QObject* context, std::function<void()> fn)>;

  MessageTextStore* store() const { return store_; }
  void setStore(MessageTextStore* s) { store_ = s; }
  // Opens an address in the default browser; false when the system could not.
  bool open(const QUrl& url) const { return opener_(url); }
  void setOpener(Opener o) { opener_ = std::move(o); }
  void copy(const QString& text) const { clipboard_(text); }
  void setClipboard(std::function<void(const QString&)> c) { clipboard_ = std::move(c); }
  qint64 nowMs() const { return clock_(); }
  void setClock(Clock c) { clock_ = std::move(c); }
  // Runs `fn` once after `ms`, unless `context` is gone by then.
  void later(int ms, QObject* context, std::function<void()> fn) const { scheduler_(ms, context, std::move(fn)); }
  void setScheduler(Scheduler s) { scheduler_ = std::move(s); }

  const WebTargetHosts& webHosts();
  const VideoSiteHosts& videoHosts();
  void setHosts(WebTargetHosts web, VideoSiteHosts video);

  // Shared: a fetch in flight keeps the fetcher it started on when another is set.
  std::shared_ptr<PreviewFetcher> fetcher();
  void setFetcher(std::shared_ptr<PreviewFetcher> f) { fetcher_ = std::move(f); }

  // The store's mention ranges changed (another room on screen, its members or bots): texts
  // that may hold a mention are worked out again.
  void noteMentionsChanged() { emit mentionsChanged(); }

 signals:
  void mentionsChanged();

 private:
  void ensureHosts();
  MessageTextStore* store_ = nullptr;
  Opener opener_;
  std::function<void(const QString&)> clipboard_;
  Clock clock_;
  Scheduler scheduler_;
  bool hostsLoaded_ = false;
  WebTargetHosts web_;
  VideoSiteHosts video_;
  std::shared_ptr<PreviewFetcher> fetcher_;
};

// The texts of the message text, in the current language.
namespace message_texts {
QString copy();
QString copied();
QString highlight();
QString unhighlight();
QString copyAll();
QString quoteForAi();
QString askAi();
QString otherAi();
QString linkFailure();
QString me();
QString naverSearch();
QString googleTranslate();
}  // namespace message_texts

}  // namespace torvane::app::ui
