#include "chat_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace torvane::app::chat::testing {

ChatFixture::ChatFixture() { svc = std::make_unique<ChatService>(env()); }

ChatEnv ChatFixture::env() {
  ChatEnv e;
  e.supportDir = [this] { return std::optional<QString>(support.path()); };
  e.email = [this] { return email.isEmpty() ? std::nullopt : std::optional<QString>(email); };
  e.virtualId = [this] { return std::optional<int64_t>(vid); };
  e.deviceName = [] { return QStringLiteral("desk"); };
  e.log = [this](QString line) { logs << line; };
  e.registerShare = [this](QString p) -> QCoro::Task<void> {
    registered << p;
    co_return;
  };
  e.roomGuideText = [] { return QStringLiteral("Guide.\n\nThe AI will name the room."); };
  return e;
}

ChatService& ChatFixture::restart() {
  svc = std::make_unique<ChatService>(env());
  return *svc;
}

void writeText(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

QByteArray readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace torvane::app::chat::testing
