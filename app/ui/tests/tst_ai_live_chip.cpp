// A chat service with its AI side whose engine is the fake engine hanging with two children, so
// that a stop control wired to ChatService::stop can be clicked on a real running turn.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "common/testing/checkout.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/core/detached.h"
#include "app/ui/testing/quick_fixtures.h"

using namespace torvane::app::chat;

namespace {

using namespace torvane::app::chat::testing;

// Runs a real chat service and its AI side inside a temporary home where the engine command is a
// fake that hangs, so QML can stop a turn that has live processes. start() adds a thread and
// launches the turn without waiting; QML then polls running(), busy(), ended() and alive(). The
// fake engine and this object share a JSON record file, from which the process group id is read
// afresh on each query. A test should wait for running() before it stops the turn, because until
// the record exists alive() has no group to count.
class HangingTurn : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* chat READ chat CONSTANT)

 public:
  HangingTurn() {
    QDir().mkpath(home_.path() + "/.local/bin");
    QFile::link(QString::fromStdString(torvane::testkit::source_dir() + "/standins/fake_engine/fake_engine.py"),
                home_.path() + "/.local/bin/claude");
    FakeChatEnv env;
    // Keeps the service's files inside the temporary home. The callback reads home_ through this
    // object, so the service must not outlive it.
    env.files->supportDir = [this] { return std::optional<QString>(home_.path() + "/support"); };
    svc_ = std::make_unique<ChatService>(env);
    ChatAiEnv aiEnv = ChatAiEnv::appDefaults();
    // Starts empty and not from the system environment, so the engine sees only the variables set
    // here.
    QProcessEnvironment pe;
    pe.insert("HOME", home_.path());
    pe.insert("PATH", "/usr/bin:/bin");
    pe.insert("SHELL", "/bin/sh");
    pe.insert("FAKE_ENGINE_RECORD", recordPath());
    pe.insert("FAKE_ENGINE_MODE", "hang,fork");
    // Nothing printed before it hangs.
    QFile script(home_.path() + "/script.txt");
    if (script.open(QIODevice::WriteOnly)) script.close();
    pe.insert("FAKE_ENGINE_SCRIPT", script.fileName());
    aiEnv.engineEnv = pe;
    ai_ = std::make_unique<ChatAi>(*svc_, aiEnv);
  }
  ~HangingTurn() override {
    // The AI side was built on a reference to the service, so it goes first. Resetting both here
    // also keeps ended_ and home_ alive meanwhile, which plain member destruction would not do for
    // ended_.
    ai_.reset();
    svc_.reset();
  }

  QObject* chat() const { return svc_.get(); }

  // A new thread whose turn now starts on the hanging engine.
  Q_INVOKABLE QString start() {
    auto t = std::make_unique<ChatThread>(newId(), QStringLiteral("새 대화"), nowSecs(), std::vector<ChatMessage>{});
    // Copied before the move below, which leaves t null.
    const QString id = t->id;
    svc_->store().addThread(std::move(t));
    // The object and id are parameters and not captures: the coroutine keeps its parameters in its
    // own frame, while captures would die with the lambda when start() returns.
    auto run = [](HangingTurn* self, QString tid) -> QCoro::Task<void> {
      co_await self->ai_->composerTurn(tid, QStringLiteral("hang"), {}, {});
      self->ended_ << tid;
    };
    torvane::app::detach(run(this, id), "turn");
    return id;
  }
  // The process may be registered before it has written its record, so both are required; once
  // this is true alive() can count.
  Q_INVOKABLE bool running(const QString& id) const { return ai_->runs().hasProcess(id) && pgid() > 0; }
  Q_INVOKABLE bool busy(const QString& id) const { return ai_->isThreadBusy(id); }
  Q_INVOKABLE bool ended(const QString& id) const { return ended_.contains(id); }
  Q_INVOKABLE QString reply(const QString& id) const {
    const ChatThread* t = svc_->store().find(id);
    return t && !t->messages.empty() ? t->messages.back().text : QString();
  }
  // Processes of the engine's group that still run (zombies have ended).
  Q_INVOKABLE int alive() const {
    const int group = pgid();
    // -1 means that no group is known yet, which keeps it apart from 0, a known group with no
    // process left.
    if (group <= 0) return -1;
    int n = 0;
    for (const QString& e : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile f("/proc/" + e + "/stat");
      // A process can end between the listing and this open; it is then passed over.
      if (!f.open(QIODevice::ReadOnly)) continue;
      const QByteArray s = f.readAll();
      // The command name stands in parentheses and may itself hold spaces or brackets, so the
      // split starts after the last one. "12 (a b) S 1 40" gives S, 1, 40: field 0 is the state
      // and field 2 the process group.
      const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
      if (fields.size() > 2 && fields[2].toInt() == group && fields[0] != "Z") ++n;
    }
    return n;
  }

 private:
  QString recordPath() const { return home_.path() + "/record.json"; }
  int pgid() const {
    QFile f(recordPath());
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // A missing, half-written or unreadable record gives 0, which callers take as not known.
    return QJsonDocument::fromJson(f.readAll()).object().value("pgid").toInt();
  }

  QTemporaryDir home_;
  std::unique_ptr<ChatService> svc_;
  std::unique_ptr<ChatAi> ai_;
  QStringList ended_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_ai_live_chip) { fixtures.add("turn", new HangingTurn); }

#include "tst_ai_live_chip.moc"
