#pragma once
// What the chat tells a user whose AI cannot run, in the UI language, with the buttons named as
// the chat pane labels them.
#include <QString>

namespace torvane::app::chat {

// The labels of the pane's two set-up buttons.
QString engineHelpLabel();
QString aiSettingsLabel();

// The engine's command-line tool is not installed here.
QString engineMissingText(const QString& label, const QString& executable, bool claude);
// The custom engine has no command.
QString customCommandMissingText();
// The engine ended on signal `signal`; `wrongArch` adds the processor architecture hint.
QString engineKilledText(const QString& label, int signal, bool wrongArch);
// The room's document was just created.
QString canonCreatedText();

}  // namespace torvane::app::chat
