#pragma once
// A chat service with its AI side on a temporary support folder: the engines are the fake engine
// under the names of the real ones in ~/.local/bin of a temporary home, the clock is a counter.
#include <QJsonDocument>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/tests/support/chat_test_util.h"

namespace torvane::app::chat::testing {

struct AiFixture {
  ChatFixture chat;
  QTemporaryDir home;
  int64_t clock = 1718000000;
  std::unique_ptr<ChatAi> ai;

  AiFixture();
  ChatAiEnv aiEnv();
  // The fake engine as <home>/.local/bin/<name>, or a shell script of that name.
  void install(const QString& name);
  void installScript(const QString& name, const QByteArray& script);
  void uninstall(const QString& name);
  void setFake(const QString& key, const QString& value);
  QString recordPath() const { return home.path() + QStringLiteral("/record.json"); }
  nlohmann::json record() const;
  // A new thread of the store; its id.
  QString newThread(bool room = false);
  const ChatThread& thread(const QString& id);
  // Changes the store's thread in memory, as the store's own edits do; throws when it is gone.
  void edit(const QString& id, const std::function<void(ChatThread&)>& change);
  // The service and AI side made again over the same folder, the store loaded.
  void restart();
};

QString fakeEnginePath();
// The AI side's surroundings for a fake-engine home: HOME, a plain PATH, a counting clock.
ChatAiEnv fakeAiEnv(const QString& home, int64_t* clock);
void installFake(const QString& home, const QString& name);

}  // namespace torvane::app::chat::testing
