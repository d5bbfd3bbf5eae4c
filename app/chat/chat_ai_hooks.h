#pragma once
// What the chat asks of its AI side: the host's turn entry for a message from another device,
// the composer's AI turn, stopping and regenerating, the thread's model, and the live marks of
// AI work with the beats that keep them. The AI library installs itself here; without it messages are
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

  // ---- turn control ----
  // Ends the runs under a cancel key (not waiting for them); the number cut.
  virtual int stopThread(const QString& cancelKey) = 0;
  // The chat screen's stop: the thread takes a new message at once.
  virtual void stop(const QString& threadId) = 0;
  virtual QCoro::Task<void> regenerateInThread(QString threadId) = 0;
  virtual QCoro::Task<void> setThreadModel(QString threadId, QString model, QString why) = 0;
  virtual QCoro::Task<void> raiseThreadModel(QString threadId, QString why) = 0;
  virtual QCoro::Task<void> lowerThreadModel(QString threadId, QString why) = 0;
  virtual QCoro::Task<void> switchModelNow(QString threadId, QString model, QString why) = 0;
  virtual QCoro::Task<void> reclassAsTask(QString threadId) = 0;

  // ---- live AI marks ----
  // The room's marks, oldest first, without those that stopped beating.
  virtual std::vector<AiLiveMark> aiLiveIn(const std::optional<QString>& threadId) = 0;
  // A mirror takes the host's marks from a thread snapshot.
  virtual void _applyLiveFromSnapshot(const QString& threadId, const json& thread) = 0;
  // A beat of AI work on another device; the refusal's text, or none.
  virtual std::optional<QString> acceptAiLiveBeat(const QString& roomId, const QString& cid, const QString& dev,
                                                  const QString& email, const QString& job, const QString& jobLabel,
                                                  int64_t lvid, const QString& order, bool live, int64_t vid) = 0;
  // The reply of a member device's turn; the refusal's text, or none.
  virtual QCoro::Task<std::optional<QString>> acceptGuestTurnReply(QString roomId, std::vector<AiAction> actions,
                                                                   QString cid, QString email, int64_t lvid,
                                                                   QString text, int64_t vid) = 0;

  // A turn of the AI side runs in the thread.
  virtual bool isThreadBusy(const QString&) const { return false; }
};

}  // namespace torvane::app::chat
