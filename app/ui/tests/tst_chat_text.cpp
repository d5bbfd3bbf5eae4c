// The message text's outside world, faked: the chat store, the browser, the clipboard, a clock
// that moves only when told, and link previews from a table.
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <map>

#include "app/ui/chat/chat_text_env.h"
#include "app/ui/chat/core/preview_fetch.h"
#include "app/ui/testing/quick_fixtures.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_screen_envs.h"

using namespace torvane::app::ui;

namespace {

// Link previews, timers, clipboard and browser are replaced by tables and lists, so the message
// text runs without network or waiting. Preview requests are answered from a map and counted per
// address, found or not. The main fixture installs itself as the text store, writes down the calls
// it receives as strings joined with "|", and holds scheduled functions until the test moves the
// clock with advance. Between tests, reset empties the records and lets five seconds pass.
class TablePreviews : public PreviewFetcher {
 public:
  std::map<QString, QByteArray> bodies;
  std::map<QString, int> asked;
  QCoro::Task<std::optional<QByteArray>> get(QUrl url, QDeadlineTimer) override {
    const QString key = url.toString(QUrl::FullyEncoded);
    ++asked[key];
    const auto it = bodies.find(key);
    if (it == bodies.end()) co_return std::nullopt;
    co_return it->second;
  }
};

QByteArray picturePng() {
  QImage img(96, 96, QImage::Format_ARGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 96, 96);
  g.setColorAt(0, QColor(0xFF3D7BFD));
  g.setColorAt(1, QColor(0xFFFF9801));
  p.fillRect(img.rect(), g);
  // The painter has to let go of the image before it is saved.
  p.end();
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

class ChatTextFakes : public QObject, public MessageTextStore {
  Q_OBJECT
  Q_PROPERTY(QString room MEMBER room_)
  Q_PROPERTY(QStringList calls MEMBER calls_)
  Q_PROPERTY(QStringList opened MEMBER opened_)
  Q_PROPERTY(QString clipboard MEMBER clipboard_)
  Q_PROPERTY(bool openFails MEMBER openFails_)

 public:
  explicit ChatTextFakes(ChatScreenEnvs& envs) : text_(envs.text()) {
    previews_ = std::make_shared<TablePreviews>();
    // The page names its picture by a relative address, which resolves against the article's to
    // the key stored next.
    previews_->bodies[QStringLiteral("https://news.example/article")] =
        "<html><head><meta property=\"og:title\" content=\"Hangul, kana and Han in one line: the layout report\">"
        "<meta property=\"og:image\" content=\"/pic.png\"></head></html>";
    previews_->bodies[QStringLiteral("https://news.example/pic.png")] = picturePng();
    auto& env = text_;
    env.setStore(this);
    env.setOpener([this](const QUrl& u) {
      opened_ << u.toString(QUrl::FullyEncoded);
      return !openFails_;
    });
    env.setClipboard([this](const QString& t) { clipboard_ = t; });
    env.setClock([this] { return now_; });
    env.setScheduler([this](int ms, QObject* ctx, std::function<void()> fn) {
      // Nothing runs here: a delay of 200 ms set at 1000000 is due at 1000200 and waits for
      // advance. The context is held weakly, so a timer doesn't keep its object alive.
      timers_.push_back({now_ + ms, QPointer<QObject>(ctx), std::move(fn)});
    });
    env.setFetcher(previews_);
    env.setHosts({}, {});
  }
  ~ChatTextFakes() override {
    auto& env = text_;
    // Takes the store out only if it is still this one, so a store set later by someone else stays
    // in place.
    if (env.store() == this) env.setStore(nullptr);
  }

  Q_INVOKABLE void advance(int ms) {
    now_ += ms;
    // A function may schedule more timers and so move the vector's contents, hence the scan starts
    // again after each run. Due timers run in the order they stand in the list, not by due time,
    // and a new one counts from the clock already moved.
    for (bool ran = true; ran;) {
      ran = false;
      for (size_t i = 0; i < timers_.size(); ++i) {
        if (timers_[i].due > now_) continue;
        auto t = std::move(timers_[i]);
        // Removed before its function runs, so a nested advance can't run it twice.
        timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
        // A timer whose context object has been destroyed is dropped without being called.
        if (t.ctx) t.fn();
        ran = true;
        break;
      }
    }
  }
  Q_INVOKABLE void reset() {
    calls_.clear();
    opened_.clear();
    clipboard_.clear();
    room_.clear();
    openFails_ = false;
    // Fires what is due within five seconds, so short timers of one test don't go off in the next.
    // It runs after the clearing, so whatever those functions record stays in the lists. Fetch
    // counts are not reset.
    advance(5000);
  }
  Q_INVOKABLE int fetches(const QString& url) const {
    // The address must be spelled in its fully encoded form, as that is the key get() counts
    // under.
    const auto it = previews_->asked.find(url);
    return it == previews_->asked.end() ? 0 : it->second;
  }

  QString currentRoomId() const override { return room_; }
  QString userEmail() const override { return QStringLiteral("me@example.com"); }
  void toggleHighlight(const QString& threadId, int index, const QString& text) override {
    calls_ << QStringLiteral("highlight|%1|%2|%3").arg(threadId).arg(index).arg(text);
  }
  void addComposerQuote(const QString& roomId, const QString& author, const QString& text, bool fromAi) override {
    calls_ << QStringLiteral("quote|%1|%2|%3|%4").arg(roomId, author, text, fromAi ? "ai" : "user");
  }
  void askAiAbout(const QString& text) override { calls_ << QStringLiteral("ask|") + text; }
  // "@Kim" is a member, "@you" the signed-in user.
  QList<MentionRange> mentionRanges(const QString& text) const override {
    // Matches are grouped by label, not sorted by position: "@you @Kim" gives 5 to 9 first and
    // then 0 to 4 with me set. The end is exclusive, and the search resumes behind each match.
    QList<MentionRange> out;
    for (const auto& [label, me] : {std::pair{QStringLiteral("@Kim"), false}, std::pair{QStringLiteral("@you"), true}})
      for (qsizetype at = text.indexOf(label); at >= 0; at = text.indexOf(label, at + label.size()))
        out.push_back({static_cast<int>(at), static_cast<int>(at + label.size()), me});
    return out;
  }

 private:
  struct Timer {
    qint64 due;
    QPointer<QObject> ctx;
    std::function<void()> fn;
  };
  ChatTextEnv& text_;  // the engine's
  QString room_;
  QStringList calls_, opened_;
  QString clipboard_;
  bool openFails_ = false;
  qint64 now_ = 1'000'000;
  std::vector<Timer> timers_;
  // Shared with the text environment, so the fixture can read the counts while the environment
  // uses the same table.
  std::shared_ptr<TablePreviews> previews_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_chat_text) {
  fixtures.add(QStringLiteral("fakes"), new ChatTextFakes(torvane::testing::chatScreensOf(engine)));
}

#include "tst_chat_text.moc"
