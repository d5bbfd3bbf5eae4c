#pragma once
// Meeting recordings in prompts: the transcription scripts copied out of the assets for the AI,
// and the guide that tells it how to transcribe a recording and write the minutes.
#include <QString>

#include <functional>
#include <optional>

#include "app/chat/ai/chat_ai_env.h"

namespace torvane::app::chat {

struct RoomDirNames;

class MeetingGuide {
 public:
  struct Deps {
    const ChatAiEnv& env;  // read at each use
    std::function<std::optional<QString>()> supportDir;
    std::function<void(const QString&)> log;
  };
  explicit MeetingGuide(Deps deps) : deps_(std::move(deps)) {}

  // Copies the transcription scripts into <root>/scripts, else <support>/stt-scripts; the folder
  // that holds both, or none.
  std::optional<QString> ensureSttScripts(const QString& root);
  // How the AI transcribes a meeting recording and writes the minutes (installs the scripts).
  QString guide(const RoomDirNames& names);

 private:
  Deps deps_;
};

}  // namespace torvane::app::chat
