// The bubble's outside world, faked: the signed-in user, the clipboard, the guide handler and
// model labels; link previews are never fetched; attachments fetch from a table of files.
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "app/ui/chat/attachment_view.h"
#include "app/ui/chat/bubble_controller.h"
#include "app/ui/chat/chat_text_env.h"
#include "app/ui/chat/core/preview_fetch.h"
#include "app/ui/testing/quick_fixtures.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_screen_envs.h"

using namespace torvane::app::ui;

namespace {

// Feeds chat bubbles from fixed answers and records what they do. The constructor puts this object
// into the engine's text environment as its store, sets handlers on BubbleController and writes
// sample files to a temporary folder. Attachments are then resolved, fetched and opened through
// callbacks that lead to that folder and log the paths. The BubbleController handlers are static
// and outlive the object, so the destructor clears them.
class NoPreviews : public PreviewFetcher {
 public:
  QCoro::Task<std::optional<QByteArray>> get(QUrl, QDeadlineTimer) override { co_return std::nullopt; }
};

class BubbleFakes : public QObject, public MessageTextStore {
  Q_OBJECT
  Q_PROPERTY(QString clipboard MEMBER clipboard_)
  Q_PROPERTY(QStringList guides MEMBER guides_)
  Q_PROPERTY(QStringList opened MEMBER opened_)
  Q_PROPERTY(QStringList fetched MEMBER fetched_)
  Q_PROPERTY(QString dir READ dir CONSTANT)

 public:
  explicit BubbleFakes(ChatScreenEnvs& envs) : text_(envs.text()) {
    auto& env = text_;
    env.setStore(this);
    env.setClipboard([this](const QString& t) { clipboard_ = t; });
    // Reports success without recording; `opened` is filled by the attachment callback further
    // down.
    env.setOpener([](const QUrl&) { return true; });
    env.setFetcher(std::make_shared<NoPreviews>());
    env.setHosts({}, {});
    BubbleController::setGuideHandler([this](const QString& a) { guides_ << a; });
    BubbleController::setEngineKind([] { return torvane::app::AiEngineKind::claude; });
    // Maps one id to a label, "claude-opus" to "Opus"; other ids come back unchanged.
    BubbleController::setModelLabeler([](const QString& id) {
      return id == QStringLiteral("claude-opus") ? QStringLiteral("Opus") : id;
    });
    // A real 64 by 40 picture that decodes, in contrast to bad.png below, which has an image name
    // but text inside.
    QImage pic(64, 40, QImage::Format_RGB32);
    pic.fill(QColor(0x3a, 0x7b, 0xd5));
    pic.save(dir() + QStringLiteral("/pic.png"));
    for (const char* n : {"bad.png", "report.pdf"}) {
      QFile f(dir() + QLatin1Char('/') + QString::fromLatin1(n));
      if (f.open(QIODevice::WriteOnly)) f.write("not an image");
    }
    auto& a = envs.attachmentView;
    a.resolveEnv = [](qint64 originVid) {
      attach::ResolveEnv r;
      // Messages from origin 7 count as the user's own; other origins don't.
      r.ownMessage = originVid == 7;
      return r;
    };
    // Reports nothing as cached, so a stored copy can't stand in for a fetch.
    a.findCached = [](QString) { return std::optional<QString>(); };
    // "/host/<name>" downloads to this fixture's <name>.
    a.fetch = [this](QString att, std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
      fetched_ << att;
      // Takes the part after the last slash: "/host/pic.png" gives pic.png in the fixture folder.
      // The file isn't checked, so an unknown name yields a path to nothing.
      co_return dir() + QLatin1Char('/') + att.section(QLatin1Char('/'), -1);
    };
    a.remoteClient = [] { return true; };
    a.guestRoom = [](QString) { return false; };
    a.hostDown = [](QString) { return false; };
    a.open = [this](QUrl u) -> QCoro::Task<bool> {
      opened_ << u.toLocalFile();
      co_return true;
    };
  }
  ~BubbleFakes() override {
    auto& env = text_;
    // Unhooks the store only if it is still this object, so one that was set later stays in place.
    if (env.store() == this) env.setStore(nullptr);
    BubbleController::setGuideHandler({});
    BubbleController::setModelLabeler({});
    BubbleController::setEngineKind({});
  }
  // Clears the records; the sample files and the handlers stay.
  Q_INVOKABLE void reset() {
    clipboard_.clear();
    guides_.clear();
    opened_.clear();
    fetched_.clear();
  }
  QString dir() const { return tmp_.path(); }

  QString currentRoomId() const override { return QStringLiteral("room-1"); }
  QString userEmail() const override { return QStringLiteral("me@example.com"); }
  void toggleHighlight(const QString&, int, const QString&) override {}
  void addComposerQuote(const QString&, const QString&, const QString&, bool) override {}
  void askAiAbout(const QString&) override {}
  QList<MentionRange> mentionRanges(const QString&) const override { return {}; }

 private:
  ChatTextEnv& text_;  // the engine's
  QString clipboard_;
  QStringList guides_;
  QStringList opened_;
  QStringList fetched_;
  // Removes the folder and its files when this object is destroyed.
  QTemporaryDir tmp_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_chat_bubble) {
  fixtures.add(QStringLiteral("fakes"), new BubbleFakes(torvane::testing::chatScreensOf(engine)));
}

#include "tst_chat_bubble.moc"
