#pragma once
// The reply of a turn streamed by another device's chat host (/compute, /dispatch): lines of
// newline-delimited JSON, each {reply, actions}, the last with done or an error.
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/chat/host/chat_http.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

struct StreamedTurn {
  int status = 0;
  QString reply;
  std::vector<AiAction> actions;
  std::optional<QString> error;  // the last error line's text
  bool done = false;             // a line said done
  // A piece of a 200 body: `changed` after every whole line that carried a reply.
  void take(const QByteArray& piece, const std::function<void()>& changed);
  // What is left after the body's end.
  void finish(const std::function<void()>& changed);

 private:
  bool takeLine(const QByteArray& raw);
  QByteArray pending_;
};

// How the call of a streamed turn ended.
struct StreamedCall {
  HttpCallResult result;
  std::optional<QString> failure;  // the call threw: its text
  bool stopped = false;            // a stop cut it off
};

}  // namespace torvane::app::chat
