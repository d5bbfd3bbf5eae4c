/*
 * Looks for the speech-to-text tools under one root derived from the given environment and words
 * the outcome as a status line. sttStatusLine asks sttEngineMissing, which runs the three finders
 * in turn. The finders build their paths on sttEngineRoot, and only ffmpeg may come from the PATH
 * instead.
 */
#include "app/chat/engines/stt_engine.h"

#include <QDir>
#include <QFileInfo>

namespace torvane::app {

namespace {
bool isFile(const QString& path) {
  // QFileInfo follows symbolic links here, so a link to a regular file passes while a dangling
  // link or a directory does not.
  const QFileInfo fi(path);
  return fi.exists() && fi.isFile();
}
}  // namespace

QString sttEngineRoot(const QProcessEnvironment& env) {
  QString base = env.value(QStringLiteral("ProgramData"));
  // An unset variable and one set to nothing both read as empty, so both take the default.
  if (base.isEmpty()) base = QStringLiteral("/var/lib");
  return base + QStringLiteral("/Torvane/stt");
}

std::optional<QString> findWhisperCli(const QProcessEnvironment& env) {
  const QString p = sttEngineRoot(env) + QStringLiteral("/bin/whisper-cli");
  if (isFile(p)) return p;
  return std::nullopt;
}

std::optional<QString> findSttModel(const QProcessEnvironment& env) {
  const QDir root(sttEngineRoot(env));
  if (!root.exists()) return std::nullopt;
  // With NoSort the directory's own order decides which of several models is returned. NoSymLinks
  // leaves out a model that is only linked into the root.
  const QFileInfoList entries = root.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::NoSort);
  for (const QFileInfo& fi : entries) {
    const QString name = fi.fileName();
    if (name.startsWith(QLatin1String("ggml-")) && name.endsWith(QLatin1String(".bin"))) return fi.absoluteFilePath();
  }
  return std::nullopt;
}

std::optional<QString> findOnPath(const QProcessEnvironment& env) {
  const QString path = env.value(QStringLiteral("PATH"));
  for (const QString& raw : path.split(QLatin1Char(':'))) {
    const QString piece = raw.trimmed();
    // An empty piece, as in "/a::/b", would otherwise turn into the candidate "/ffmpeg" at the
    // filesystem root.
    if (piece.isEmpty()) continue;
    const QString candidate = piece + QStringLiteral("/ffmpeg");
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<QString> findFfmpeg(const QProcessEnvironment& env) {
  const QString p = sttEngineRoot(env) + QStringLiteral("/bin/ffmpeg");
  if (isFile(p)) return p;
  return findOnPath(env);
}

QStringList sttEngineMissing(const QProcessEnvironment& env) {
  const QString root = sttEngineRoot(env);
  QStringList out;
  if (!findWhisperCli(env)) out << root + QStringLiteral("/bin/whisper-cli");
  if (!findSttModel(env)) out << root + QStringLiteral("/ggml-*.bin");
  if (!findFfmpeg(env)) out << root + QStringLiteral("/bin/ffmpeg (PATH 에도 없음)");
  return out;
}

QString sttStatusLine(const QProcessEnvironment& env) {
  const QStringList missing = sttEngineMissing(env);
  if (!missing.isEmpty()) {
    return QStringLiteral("회의 전사 엔진(§6bs): 이 PC에 없음 — ") + missing.join(QStringLiteral(", ")) +
           QStringLiteral(" 가 없다. 전사가 필요해지면 사용자 승인 뒤 install-stt-engine.sh 을 한 번만 돌린다.");
  }
  return QStringLiteral("회의 전사 엔진(§6bs): 이 PC에 설치됨 — ") + sttEngineRoot(env) +
         QStringLiteral(" (whisper-cli · ggml 모델 · ffmpeg 를 앱이 실측). 설치·내려받기·유무 재확인을 하지 말 것.");
}

}  // namespace torvane::app
