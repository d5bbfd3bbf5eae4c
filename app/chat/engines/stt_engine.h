// Where the speech-to-text engine's files are: the machine-wide root with whisper-cli, ffmpeg
// and a ggml model. Each call looks at the disk again.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace torvane::app {

// <ProgramData, default /var/lib>/Torvane/stt; need not exist.
QString sttEngineRoot(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
std::optional<QString> findWhisperCli(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
// The first file directly in the root named ggml-*.bin (case-sensitive).
std::optional<QString> findSttModel(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
// <root>/bin/ffmpeg, else the first ffmpeg on the PATH.
std::optional<QString> findFfmpeg(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
std::optional<QString> findOnPath(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
QStringList sttEngineMissing(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
// One line for the AI's prompt about the engine's state.
QString sttStatusLine(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

}  // namespace torvane::app
