/*
 * Builds the chat service the tests run against, wired to the fixture's own fields through hooks.
 * Those hooks capture the fixture's address and read its fields on each call, so a changed `email`
 * or `vid` shows at once, and the fixture must stay where it is while a service made from it
 * lives.
 */
#include "app/chat/tests/support/fake_chat_env.h"
#include "chat_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace torvane::app::chat::testing {

ChatFixture::ChatFixture() { svc = std::make_unique<ChatService>(env()); }

FakeChatEnv ChatFixture::env() {
  FakeChatEnv e;
  e.files->supportDir = [this] { return std::optional<QString>(support.path()); };
  // An empty `email` is reported as no e-mail at all, not as an empty string.
  e.account->email = [this] { return email.isEmpty() ? std::nullopt : std::optional<QString>(email); };
  e.account->virtualId = [this] { return std::optional<int64_t>(vid); };
  e.account->deviceName = [] { return QStringLiteral("desk"); };
  e.system->log = [this](QString line) { logs << line; };
  e.service->registerShare = [this](QString p) -> QCoro::Task<void> {
    registered << p;
    co_return;
  };
  e.system->roomGuideText = [] { return QStringLiteral("Guide.\n\nThe AI will name the room."); };
  return e;
}

ChatService& ChatFixture::restart() {
  // The new service is built before the old one is released, so both exist for a moment.
  svc = std::make_unique<ChatService>(env());
  return *svc;
}

void writeText(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  // A short write counts as a failure too.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

QByteArray readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace torvane::app::chat::testing
