#pragma once
// Prompt assembly: a thread and its options in, the prompt's text out. The harness gets this
// device's facts and the thread's merged rules; rooms get their section; then the volatile part,
// a bounded window of the conversation and the closing instruction. What the prompt says of this
// device, its files and the other parts' blocks comes from PromptSources.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/ai/turn_judge.h"
#include "app/chat/store/chat_records.h"
#include "app/core/coordinator_client.h"
#include "app/core/service_client.h"

namespace torvane::app::chat {

struct RoomDirNames;

struct PromptOptions {
  std::optional<int64_t> since;  // the messages the engine's session already holds
  bool aiQueryTool = false;
  bool aiOrderTool = false;
  bool canonTool = false;
  std::optional<QString> priorPreamble;
  std::function<void(const QString&)> onPreamble;
  std::optional<TurnJudgment> judgment;
  bool reclassRerun = false;
};

// What a prompt reads beyond its thread; each is asked only where the prompt needs it.
class PromptSources {
 public:
  virtual ~PromptSources() = default;
  // The harness asset's text, or the built-in one.
  virtual QString harnessTemplate() = 0;
  virtual QString deviceName() = 0;
  virtual int64_t selfVid() = 0;
  virtual std::optional<RemoteDevice> selfDevice() = 0;
  virtual std::vector<RemoteDevice> devices() = 0;
  virtual std::vector<ShareFolder> shareFolders() = 0;
  // Writes the index of every share; its path, or none.
  virtual std::optional<QString> writeSharesIndex(const QString& lines) = 0;
  virtual QString engineLabel() = 0;
  // The rules in force for a turn, rendered; they are kept for the thread's tool calls.
  virtual QString rules(bool dev, const std::optional<QString>& folder, const std::optional<QString>& parentFolder,
                        bool simple, const ChatThread* thread) = 0;
  virtual const ChatThread* thread(const QString& id) = 0;
  // The titles of a room's sub-rooms.
  virtual QStringList subRoomTitles(const QString& roomId) = 0;
  virtual std::optional<QString> bgJobBlock(const QString& threadId) = 0;
  virtual QString sttStatus() = 0;
  virtual std::optional<QString> guestRoomBlock(const ChatThread& t) = 0;
  virtual std::optional<QString> canonBlock(const ChatThread& t) = 0;
  virtual bool guestMode() = 0;
  // The loopback key's file the rename call reads.
  virtual QString loopbackKeyFile() = 0;
  virtual QString meetingGuide(const RoomDirNames& names) = 0;
  virtual std::optional<QString> meetingLinks(const ChatThread& t, const QStringList& attachments) = 0;
};

class PromptBuilder {
 public:
  explicit PromptBuilder(PromptSources& sources) : src_(sources) {}

  QString build(const ChatThread& t, const PromptOptions& opts) const;
  // The harness with this device's facts and the rules of a turn in `folder`.
  QString harness(bool dev, const std::optional<QString>& folder, bool room, const std::optional<QString>& parentFolder,
                  bool simple, const ChatThread* thread) const;
  // The harness's stable text and its volatile part (the text between the volatile markers).
  static std::pair<QString, QString> splitVolatile(const QString& text);

 private:
  struct Window {
    std::vector<const ChatMessage*> messages;
    int64_t omitted = 0;
  };
  QStringList deviceLines(bool room) const;
  QString sharesBlock(bool room, bool dev, const std::optional<QString>& folder) const;
  QString roomSection(const ChatThread& t, const PromptOptions& opts, const std::optional<QString>& folder,
                      bool simple) const;
  QStringList collaborationLines(const ChatThread& t, const PromptOptions& opts) const;
  QStringList onboardingLines(const ChatThread& t) const;
  static Window window(const ChatThread& t, bool continuing, const PromptOptions& opts);
  static QString windowHeader(const ChatThread& t, bool continuing, int64_t omitted);
  // The window's messages as the engine reads them; the last one written.
  QString conversation(const ChatThread& t, const Window& w, const ChatMessage** lastWritten) const;
  static QString assistantLine(const ChatMessage& m);
  static QString closing(const PromptOptions& opts, bool simple, const ChatMessage* lastWritten);

  PromptSources& src_;
};

}  // namespace torvane::app::chat
