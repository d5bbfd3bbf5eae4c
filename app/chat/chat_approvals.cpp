// The approval banner's side of the chat: the held tool calls of the open thread and the
// user's answer to one, given here on the host of the chats or sent to it.
#include <QVariantMap>

#include "app/chat/chat_service.h"

namespace torvane::app::chat {

namespace {

QCoro::Task<void> sendApproval(ChatService& svc, QString threadId, QString id, bool ok) {
  json body;
  body["id"] = id.toStdString();
  body["ok"] = ok;
  try {
    if (threadId.isEmpty()) {
      co_await svc.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/approve"), body);
    } else {
      co_await svc.client().threadCall(threadId, QStringLiteral("POST"), QStringLiteral("/approve"), body);
    }
  } catch (const std::exception& e) {
    svc.log(QStringLiteral("rule gate: 원격 승인 전달 실패 — ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace

QVariantList ChatService::pendingApprovals() const {
  QVariantList out;
  const ChatThread* t = store_.current();
  if (!t) return out;
  for (const json& a : t->approvals) {
    if (!a.is_object()) continue;
    QVariantMap m;
    for (const char* k : {"id", "tool", "subject", "ruleId", "ruleTitle", "detected", "threadId"}) {
      const auto it = a.find(k);
      m.insert(QString::fromLatin1(k),
               it != a.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString());
    }
    const auto at = a.find("at");
    m.insert(QStringLiteral("at"), at != a.end() && at->is_number() ? at->get<double>() : 0.0);
    out << m;
  }
  return out;
}

void ChatService::resolveApproval(const QString& id, bool ok) {
  const ChatSettings& s = store_.settings();
  if (!s.remoteHost && !s.remoteHostVid) {
    if (ai_) ai_->resolveApprovalLocal(id, ok);
    return;
  }
  // The thread that holds the request names the host to answer (a room may live elsewhere).
  QString threadId;
  for (const ChatThread* t : store_.threads()) {
    for (const json& a : t->approvals) {
      if (a.is_object() && a.value("id", std::string()) == id.toStdString()) threadId = t->id;
    }
  }
  detach(sendApproval(*this, threadId, id, ok), QStringLiteral("resolveApproval"));
}

}  // namespace torvane::app::chat
