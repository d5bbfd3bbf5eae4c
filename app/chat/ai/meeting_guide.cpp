/*
 * Writes the instructions that take the AI from a meeting recording to a transcript and minutes,
 * and puts the two shell scripts they name on disk. The guide asks which engine pieces are
 * missing, places the scripts, and words its steps by both answers: an install step comes first
 * only when something is missing. Scripts go from the asset folder to the first candidate folder
 * that takes both; a folder that fails is logged and the next one tried. With no usable folder the
 * guide still comes out, with relative script paths and a note that says so.
 */
#include "app/chat/ai/meeting_guide.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/chat/engines/stt_engine.h"
#include "app/chat/rooms/room_folder.h"

namespace torvane::app::chat {

namespace {

const QString kInstallScript = QStringLiteral("install-stt-engine.sh");
const QString kTranscribeScript = QStringLiteral("transcribe-meeting.sh");

// Leaves `path` alone when it already holds `bytes`; else writes them whole. The error, or none.
std::optional<QString> writeIfDifferent(const QString& path, const QByteArray& bytes) {
  // An old file that exists but can't be opened counts as different, so it is replaced, not
  // reported.
  QFile old(path);
  if (old.exists() && old.open(QIODevice::ReadOnly) && old.readAll() == bytes) return std::nullopt;
  old.close();
  // The bytes go to a temporary file that replaces the target at commit, so a shell starting the
  // script finds the old text or the new one, not half of it. A failed write needs no check of its
  // own: commit then returns false.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return f.errorString();
  f.write(bytes);
  if (!f.commit()) return f.errorString();
  return std::nullopt;
}

}  // namespace

std::optional<QString> MeetingGuide::ensureSttScripts(const QString& root) {
  QStringList candidates{root + QStringLiteral("/scripts")};
  if (const auto support = deps_.supportDir()) {
    candidates << *support + QStringLiteral("/stt-scripts");
  }
  for (const QString& dir : candidates) {
    std::optional<QString> error;
    if (!QDir().mkpath(dir)) error = QStringLiteral("폴더를 만들 수 없다");
    for (const QString& name : {kInstallScript, kTranscribeScript}) {
      // Stops at the first error, from mkpath or from the first script. Without it, a success on
      // the second script would overwrite that error and the folder would be returned with one
      // script missing.
      if (error) break;
      QFile asset(deps_.env.assetRoot + QStringLiteral("/stt/") + name);
      if (!asset.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("에셋 stt/") + name + QStringLiteral(" 없음");
        break;
      }
      error = writeIfDifferent(dir + QLatin1Char('/') + name, asset.readAll());
    }
    if (!error) return dir;
    deps_.log(QStringLiteral("§6bs stt scripts -> ") + dir + QStringLiteral(" 실패: ") + *error);
  }
  return std::nullopt;
}

QString MeetingGuide::guide(const RoomDirNames& names) {
  const QString minutes = names.docs + QLatin1Char('/') + names.minutes;
  const QString root = sttEngineRoot(deps_.env.engineEnv);
  const QStringList missing = sttEngineMissing(deps_.env.engineEnv);
  // Runs for each guide, so scripts changed in the assets reach the disk before the AI is told
  // their path; unchanged ones are not rewritten.
  const auto scripts = ensureSttScripts(root);
  const QString transcribe = scripts ? *scripts + QLatin1Char('/') + kTranscribeScript
                                     : QStringLiteral("scripts/") + kTranscribeScript;
  const QString install = scripts ? *scripts + QLatin1Char('/') + kInstallScript
                                  : QStringLiteral("scripts/") + kInstallScript;
  const QString note = scripts ? QString()
                               : QStringLiteral(" (에셋을 풀지 못해 개발 리포 상대 경로 — 없으면 사용자에게 알린다)");
  // The script path is quoted because a folder name may hold spaces. The audio path stays a
  // placeholder that the AI fills in.
  const QString transcribeCmd = QStringLiteral("sh \"") + transcribe + QStringLiteral("\" -Audio \"<위 파일 경로>\"");

  QStringList l{QStringLiteral("[회의 녹음(§6bs) — 이 파일은 음성이라 Read 로 열 수 없다.")};
  if (!missing.isEmpty()) {
    l << QStringLiteral(" 전사 엔진 없음(앱이 실측): ") + root + QStringLiteral(" 에 다음이 없다 — ") +
             missing.join(QStringLiteral(", ")) + QLatin1Char('.');
    l << QStringLiteral(
             " 1) 설치: 크기(약 0.6GB, 외부 3곳 내려받기)와 걸리는 시간을 사용자에게 알리고, 승인한 뒤에만 백그라운드 "
             "작업 런처로 실행한다") +
             note + QStringLiteral(": sh \"") + install +
             QStringLiteral(
                 "\" — 성공하면 마지막 줄에 STT_READY 가 나온다. 설치는 이 PC에 한 번뿐이고, 그 뒤로 앱이 엔진을 "
                 "\"준비됨\"으로 알린다.");
    l << QStringLiteral(" 2) 전사: STT_READY 뒤에 백그라운드 작업 런처로 ") + transcribeCmd +
             QStringLiteral(" — 출력의 \"STT_OK <txt경로>\" 줄이 전사문이다.");
  } else {
    l << QStringLiteral(" 전사 엔진 준비됨: ") + root +
             QStringLiteral(" (whisper-cli · ggml-small.bin · ffmpeg 를 앱이 실측함).");
    l << QStringLiteral(" 설치·내려받기·install-stt-engine 실행·엔진 유무 재확인을 하지 말고 바로 전사한다.");
    // The note on relative paths goes with the first command of either branch: here the
    // transcription, above the install.
    l << QStringLiteral(" 1) 전사: 백그라운드 작업 런처로 실행한다") + note + QStringLiteral(": ") + transcribeCmd +
             QStringLiteral(" (회의 길이에 따라 몇 분 걸린다) — 출력의 \"STT_OK <txt경로>\" 줄이 전사문이다.");
  }
  l << QStringLiteral(
      " · 회의록은 전사문으로 결정 #12 형식으로 쓴다: 요약 5줄, 결정 사항, 할 일(담당·기한), 주제별 상세, 전사 원문.");
  l << QStringLiteral(" · 방 공유의 회의록 폴더에 UTF-8 로 저장한다: ") + minutes +
           QStringLiteral("/<YYMMDD>_<제목>.txt");
  l << QStringLiteral(
      " · 요약과 함께 링크 3개(원본 음성·전사문·회의록)를 반드시 함께 올린다(§6bs 5항) — [회의 녹음 링크] 블록의 주소를 "
      "그대로 쓰고, 로컬 경로만 주지 않는다.");
  l << QStringLiteral(" · 전사문에 알아들을 내용이 없으면 그 이유와 함께 원본 음성·전사문 링크는 그래도 올린다.");
  l << QStringLiteral(
      " · 회의록을 올린 뒤 \"원본 음성을 남길까요?\"라고 한 번 묻고, 답을 듣기 전에는 아무것도 지우지 않는다.");
  l << QStringLiteral(
      " · 출력에 \"STT_M4A <m4a경로>\"가 있으면 .wav 는 그 .m4a 로 바뀌고 지워졌다 — 그때부터 원본 음성은 그 경로다.");
  l << QStringLiteral(
      " · 조각난 회의(§6bs 9단계): 이름이 _p01 ~ _p12 로 끝나는 파일은 한 시간씩 나뉜 한 회의이고, 같은 날짜·시각이면 같은 "
      "회의다. 조각은 올 때마다 뒤 조각을 기다리지 말고 바로 전사하고, 회의록은 회의당 한 파일로 조각마다 이어 쓰고 고친다. "
      "마지막 조각(사용자가 \"마지막 조각\"이라고 한다) 뒤에 전체를 한 번 다듬는다. 조각은 3초씩 겹치니 앞 조각 끝과 다음 "
      "조각 처음에 되풀이된 말은 회의록에 한 번만 넣는다.");
  l << QStringLiteral(" · 어느 단계든 실패하면 그대로 알리고, 음성 파일은 지우지 않는다.]");
  return l.join(QLatin1Char('\n'));
}

}  // namespace torvane::app::chat
