#pragma once
// The chat host server's AI routes (/compute, /dispatch, /stop and the routes of the AI side's
// operations) and the borrowed-inference proxy under /v1/messages.
#include <QCoroTask>
#include <QString>
#include <optional>

#include "app/chat/chat_ai_hooks.h"
#include "app/chat/host/chat_http.h"

namespace torvane::app::chat {

class ChatHost;

// The body as a JSON object; a blank body is {} where `blankIsEmpty`. What cannot be read
// throws ReplyFormatError.
json hostBodyObject(const HostRequest& req, bool blankIsEmpty);

// Whether a room's bot call may run here (the room claims of /dispatch, checked against this
// device and the store).
bool dispatchAllowedForRoom(ChatHost& svc, const QString& threadId, std::optional<uint64_t> callerVid,
                            const std::optional<std::vector<int64_t>>& roomBots, std::optional<int64_t> roomHost);

// The AI route for `req`, or none when the path is not one of them.
QCoro::Task<std::optional<HostReply>> hostAiRoute(HostRequest& req, ChatHost& svc, RouteCaller caller,
                                                  std::optional<QString> id);

// ---- the proxy ----
// Only "/v1/messages" and sub-paths of plain segments are forwarded (the target as sent).
bool proxyPathAllowed(const QString& rawPath);
// The host user's Claude Code token from <profile>/.claude/.credentials.json; none on any failure.
std::optional<QString> hostAnthropicToken(const QString& profileDir);
QCoro::Task<HostReply> proxyAnthropic(HostRequest req, ChatHost& svc);

}  // namespace torvane::app::chat
