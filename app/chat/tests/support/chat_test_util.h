#pragma once
// A chat service on a temporary support folder with a known e-mail, device and virtual id.
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat::testing {

struct ChatFixture {
  QTemporaryDir support;
  QString email = QStringLiteral("kim@example.com");
  int64_t vid = 7001;
  QStringList logs;
  QStringList registered;
  std::unique_ptr<ChatService> svc;

  ChatFixture();
  FakeChatEnv env();
  // A fresh service over the same folder (as after a restart).
  ChatService& restart();
  QString path(const QString& rel) const { return support.path() + QLatin1Char('/') + rel; }
  QString storeDir(int64_t account) const { return path(QStringLiteral("chat/%1").arg(account)); }
};

void writeText(const QString& path, const QByteArray& bytes);
QByteArray readText(const QString& path);

}  // namespace torvane::app::chat::testing
