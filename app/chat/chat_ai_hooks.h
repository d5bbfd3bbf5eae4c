#pragma once
// What the chat asks of its AI side: the host's turn entry for a message from another device
// and the composer's AI turn. The AI library installs itself here; without it messages are
// stored and nothing answers.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "app/chat/chat_records.h"

namespace torvane::app::chat {

class ChatAiHooks {
 public:
  virtual ~ChatAiHooks() = default;
  virtual QCoro::Task<void> runTurnInThread(QString threadId, QString wireText, QStringList attachments,
                                            std::optional<QString> clientMsgId, int64_t originVid,
                                            std::optional<QString> sender) = 0;
  virtual QCoro::Task<void> composerTurn(QString threadId, QString text, QStringList attachments,
                                         std::vector<ChatQuote> quotes) = 0;
  virtual bool aiAssistFor(const ChatThread& t) const = 0;
  // A turn of the AI side runs in the thread.
  virtual bool isThreadBusy(const QString&) const { return false; }
  // Ends the thread's runs and lets its turn go; the number of processes stopped.
  virtual int stopTurn(const QString&) { return 0; }
};

}  // namespace torvane::app::chat
