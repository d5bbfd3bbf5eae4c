#pragma once
// The hook that enforces the rules inside Claude Code: a shell script run before each tool call
// that posts the pre-tool-use payload to the approval host with curl and hands back its answer,
// and the settings file that registers it. The run token lives in an owner-only header file,
// never on a command line; a hook that cannot reach its host refuses the call.
#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace torvane::app::chat {

struct RuleHookInstall {
  QString storeDir;  // the chat store folder; the files go into its rule_hook folder
  QString endpoint;  // the address the hook posts to
  QString token;
  // The turn the files belong to; turns of different threads get files of their own.
  QString threadId;
  // Register the hook for every tool, not only the shell tools.
  bool allTools = false;
  // Names the files instead of the thread (the talk jobs' one hook).
  QString fileKey{};
  // The approval host's Unix socket: the hook reaches the host only through it (no other user
  // can open it or take its place); empty: the endpoint's own address.
  QString socket{};
};

class RuleHookAdapter {
 public:
  virtual ~RuleHookAdapter() = default;
  // Writes the hook's files; the engine arguments that load them.
  virtual QCoro::Task<QStringList> install(RuleHookInstall in) = 0;
};

class ClaudeHookAdapter : public RuleHookAdapter {
 public:
  static constexpr const char* kFailText =
      "torvane 규칙: 승인 창을 띄울 수 없어 이 호출을 막았습니다(호스트 응답 없음). 사용자에게 직접 확인한 뒤 다시 "
      "시도하세요.";
  // The folder and file names of a turn's hook.
  static QString folderOf(const QString& storeDir);
  static QString keyOf(const QString& threadId);
  QCoro::Task<QStringList> install(RuleHookInstall in) override;
  // The curl program; empty: looked up on PATH.
  QString curl;
};

}  // namespace torvane::app::chat
