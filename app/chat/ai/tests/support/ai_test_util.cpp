#include "ai_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/testing/checkout.h"
#include "app/chat/tests/support/store_edits.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {

QString fakeEnginePath() {
  return QString::fromStdString(torvane::testkit::source_dir() + "/standins/fake_engine/fake_engine.py");
}

AiFixture::AiFixture() {
  QDir().mkpath(home.path() + QStringLiteral("/.local/bin"));
  torvane::testing::runTask(chat.svc->bindAccount(7));
  ai = std::make_unique<ChatAi>(*chat.svc, aiEnv());
}

ChatAiEnv fakeAiEnv(const QString& home, int64_t* clock) {
  ChatAiEnv e = ChatAiEnv::appDefaults();
  // Each reading moves the clock on by one, so two events never share a time. The pointer is kept,
  // so the counter has to outlive the environment.
  e.now = [clock] { return ++*clock; };
  // Starts empty instead of from the system environment, so nothing set on the developer's machine
  // reaches the engine.
  QProcessEnvironment env;
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
  env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
  env.insert(QStringLiteral("ProgramData"), home + QStringLiteral("/programdata"));
  env.insert(QStringLiteral("FAKE_ENGINE_RECORD"), home + QStringLiteral("/record.json"));
  e.engineEnv = env;
  // One-shot runs unless a test asks for warm engines; the machine's memory stays out of it.
  e.residentEngines = false;
  e.memory = MemoryReader{[] { return std::optional<qint64>(); }, [] { return std::optional<qint64>(); }};
  e.imageCache = ImageCache{};
  return e;
}

void installFake(const QString& home, const QString& name) {
  QDir().mkpath(home + QStringLiteral("/.local/bin"));
  const QString link = home + QStringLiteral("/.local/bin/") + name;
  QFile::remove(link);
  QFile::link(fakeEnginePath(), link);
}

ChatAiEnv AiFixture::aiEnv() { return fakeAiEnv(home.path(), &clock); }

void AiFixture::install(const QString& name) { installFake(home.path(), name); }

void AiFixture::installScript(const QString& name, const QByteArray& script) {
  const QString p = home.path() + QStringLiteral("/.local/bin/") + name;
  // After install() this name is a link to the shared fake engine, and writing through it could
  // overwrite that script.
  QFile::remove(p);
  writeText(p, script);
  QFile::setPermissions(p, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void AiFixture::uninstall(const QString& name) { QFile::remove(home.path() + QStringLiteral("/.local/bin/") + name); }

void AiFixture::setFake(const QString& key, const QString& value) { ai->env().engineEnv.insert(key, value); }

nlohmann::json AiFixture::record() const {
  QFile f(recordPath());
  // No record yet gives null and a half-written one a discarded value; neither is an object, so
  // callers wait for is_object().
  if (!f.open(QIODevice::ReadOnly)) return nlohmann::json();
  return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
}

QString AiFixture::newThread(bool room) {
  auto t = std::make_unique<ChatThread>(newId(), room ? QStringLiteral("새 프로젝트") : QStringLiteral("새 대화"),
                                        clock, std::vector<ChatMessage>{});
  t->isRoom = room;
  // Copied before the move, after which t is null.
  const QString id = t->id;
  chat.svc->store().addThread(std::move(t));
  return id;
}

const ChatThread& AiFixture::thread(const QString& id) {
  const ChatThread* t = chat.svc->store().find(id);
  if (!t) throw std::runtime_error("no thread " + id.toStdString());
  return *t;
}

void AiFixture::edit(const QString& id, const std::function<void(ChatThread&)>& change) {
  if (!testEdit(chat.svc->store(), id, change, kInMemory)) throw std::runtime_error("no thread " + id.toStdString());
}

void AiFixture::restart() {
  const QProcessEnvironment keep = ai->env().engineEnv;
  // The ChatAi is built on *chat.svc, so it goes before the service is made again. The engine
  // variables were copied above because aiEnv() starts from the defaults and would lose what
  // setFake() added.
  ai.reset();
  chat.restart();
  torvane::testing::runTask(chat.svc->bindAccount(7));
  ai = std::make_unique<ChatAi>(*chat.svc, aiEnv());
  ai->env().engineEnv = keep;
}

}  // namespace torvane::app::chat::testing
