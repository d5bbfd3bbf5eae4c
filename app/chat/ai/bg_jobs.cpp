/*
 * Keeps background jobs as plain folders, with the file system as the link between the app and the
 * processes. The shell launcher held here creates a folder and writes job.json; its wrapper adds
 * done.json when the command ends. scan() reads both to build the job list and asks alive about
 * jobs without done.json, while sweep() removes old folders. missingSince carries state from one
 * scan to the next, so a vanished process is reported after repeated checks and not on first
 * sight.
 */
#include "app/chat/ai/bg_jobs.h"

#include <signal.h>
#include <unistd.h>

#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

namespace torvane::app::chat {

namespace {

constexpr int64_t kSweepAge = 7 * 24 * 3600;
// Folders 64, 128 and so on are each preceded by a zero-length sleep, which lets pending events
// run during a long scan.
constexpr int kScanBatch = 64;

std::optional<QByteArray> readBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// A JSON object from a file (a leading byte-order mark dropped); none when unreadable.
std::optional<nlohmann::json> readObject(const QString& path) {
  auto bytes = readBytes(path);
  if (!bytes) return std::nullopt;
  QString text = QString::fromUtf8(*bytes);
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
  nlohmann::json j = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A fraction is cut toward zero, so 12.9 gives 12; a missing key or a value of another type such
// as "12" gives none, and callers choose the fallback.
std::optional<int64_t> number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

QString text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// A missing or blank label.txt falls back to the job id, so a job has a name to show even before
// the launcher has written the label.
QString labelOf(const QString& dir, const QString& id) {
  const auto bytes = readBytes(dir + QStringLiteral("/label.txt"));
  const QString label = bytes ? QString::fromUtf8(*bytes).trimmed() : QString();
  return label.isEmpty() ? id : label;
}

// Launcher ids begin with the date and time, so sorting by name also puts them in order of
// creation, to the second.
QStringList jobFolders(const QString& storeDir) {
  return QDir(BgJobStore::jobsDir(storeDir)).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// The machine's boot time in epoch seconds (the btime line of /proc/stat).
std::optional<int64_t> bootTime() {
  // Read once per process and kept, including a failed read, so later liveness checks do not open
  // /proc/stat again.
  static const std::optional<int64_t> cached = []() -> std::optional<int64_t> {
    const auto bytes = readBytes(QStringLiteral("/proc/stat"));
    if (!bytes) return std::nullopt;
    for (const QByteArray& line : bytes->split('\n')) {
      if (line.startsWith("btime ")) return line.mid(6).trimmed().toLongLong();
    }
    return std::nullopt;
  }();
  return cached;
}

// The order of the script's steps matters to scan(). job.json and done.json are written under a
// .tmp name and then moved, so a reader finds either no file or a whole one. job.json comes last,
// after the process has started and its pid is known. The id is a timestamp plus two random bytes
// as four hex digits; mkdir without -p fails if that folder exists, and set -e then ends the
// launcher before it can mix two jobs.
const QString kLauncher = QStringLiteral(R"LAUNCHER(#!/bin/sh
# pelsune 백그라운드 작업 런처 — torvane 앱이 기동할 때마다 덮어쓴다. 직접 수정하지 말 것.
# 사용: sh vadevu.sh -Label <짧은 라벨> -Thread <스레드 id> -Command '<한 줄 명령>' [-Cwd <폴더>]
#       sh vadevu.sh -Label <짧은 라벨> -Thread <스레드 id> -Script <파일경로> [-Cwd <폴더>]
# 작업마다 bg_jobs/<job id>에 inner.sh, run.sh, out.log, err.log, label.txt, job.json을 두고
# 바로 끝난다. 명령이 끝나면 run.sh가 done.json에 종료 코드를 적는다.
set -eu
Label=job Thread= Command= Script= Cwd=
while [ $# -gt 0 ]; do
  if [ $# -lt 2 ]; then
    echo "vadevu: $1 에 값이 없습니다." >&2
    exit 2
  fi
  case "$1" in
    -Label) Label=$2 ;;
    -Thread) Thread=$2 ;;
    -Command) Command=$2 ;;
    -Script) Script=$2 ;;
    -Cwd) Cwd=$2 ;;
    *)
      echo "vadevu: 모르는 인자: $1" >&2
      exit 2
      ;;
  esac
  shift 2
done
if [ -z "$Command" ] && [ -z "$Script" ]; then
  echo "vadevu: -Command 또는 -Script 중 하나가 필요합니다."
  exit 2
fi
root=$(cd -- "$(dirname -- "$0")" && pwd -P)
mkdir -p -- "$root/bg_jobs"
id=$(date +%Y%m%d-%H%M%S)-$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')
dir=$root/bg_jobs/$id
mkdir -- "$dir"
[ -n "$Cwd" ] || Cwd=$(pwd)
startedAt=$(date +%s)
# One word for sh: single quotes, each inner single quote closed, escaped and reopened.
q() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
# Text for a JSON string: backslash and double quote escaped, control characters dropped.
j() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g' | tr -d '\000-\037'; }
if [ -n "$Script" ]; then cmd="sh $(q "$Script")"; else cmd=$Command; fi
# The command runs as a script of its own, so that an exit inside it is the job's exit code.
printf '%s\n' "cd -- $(q "$Cwd") || exit 1" "$cmd" > "$dir/inner.sh"
{
  printf '%s\n' '#!/bin/sh' 'code=0'
  printf '%s\n' "sh $(q "$dir/inner.sh") || code=\$?"
  printf '%s\n' "printf '{\"exit\":%d,\"endedAt\":%d}' \"\$code\" \"\$(date +%s)\" > $(q "$dir/done.json.tmp")"
  printf '%s\n' "mv -f $(q "$dir/done.json.tmp") $(q "$dir/done.json")"
} > "$dir/run.sh"
# A session of its own: the job outlives the turn that started it, and the app.
setsid sh "$dir/run.sh" > "$dir/out.log" 2> "$dir/err.log" < /dev/null &
pid=$!
printf '%s' "$Label" > "$dir/label.txt"
printf '{"id":"%s","thread":"%s","pid":%d,"startedAt":%d}' "$id" "$(j "$Thread")" "$pid" "$startedAt" \
  > "$dir/job.json.tmp"
mv -f "$dir/job.json.tmp" "$dir/job.json"
echo "vadevu started id=$id pid=$pid dir=$dir"
echo "호스트가 이 작업을 추적한다 — 끝나면 대화 스레드에 결과가 자동으로 올라온다. 기다리지 말 것."
)LAUNCHER");

}  // namespace

QString BgJobStore::jobsDir(const QString& storeDir) { return storeDir + QStringLiteral("/bg_jobs"); }

QString BgJobStore::launcherPath(const QString& storeDir) { return storeDir + QStringLiteral("/vadevu.sh"); }

const QString& BgJobStore::launcherText() { return kLauncher; }

void BgJobStore::installLaunchers(const QString& storeDir) {
  constexpr QFileDevice::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  if (!QDir().mkpath(jobsDir(storeDir))) return;
  // Set on each call, so a folder that already existed with wider permissions is narrowed to the
  // owner too.
  QFile::setPermissions(jobsDir(storeDir), kOwnerOnly);
  const QString path = launcherPath(storeDir);
  const QByteArray want = kLauncher.toUtf8();
  // An identical launcher is not rewritten; its permissions alone are renewed.
  if (const auto have = readBytes(path); have && *have == want) {
    QFile::setPermissions(path, kOwnerOnly);
    return;
  }
  QSaveFile f(path);
  // Permissions go on the temporary file before the text is written, so the content is not
  // readable by others in between. A failure at any step leaves the old launcher.
  if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(kOwnerOnly) || f.write(want) != want.size()) return;
  if (f.commit()) QFile::setPermissions(path, kOwnerOnly);
}

QString BgJobStore::promptBlock(const QString& storeDir, const QString& threadId) {
  const auto dq = [](const QString& s) { return QLatin1Char('"') + s + QLatin1Char('"'); };
  const QStringList lines = {
      QStringLiteral("완료까지 60초를 넘길 수 있는 명령(빌드·설치·배포·대용량 전송·전체 스캔)은"),
      QStringLiteral("  반드시 아래 런처로 띄워라 — 그래야 호스트가 추적해서, 네 턴이 끝난 뒤에"),
      QStringLiteral("  작업이 끝나도 결과가 이 대화에 자동으로 올라오고 네가 다시 깨어나 이어서 한다:"),
      QStringLiteral("    sh ") + dq(launcherPath(storeDir)) + QStringLiteral(" -Label ") +
          dq(QStringLiteral("<짧은 라벨>")) + QStringLiteral(" -Thread ") + dq(threadId) +
          QStringLiteral(" -Command ") + dq(QStringLiteral("<한 줄 명령>")),
      QStringLiteral("  명령이 길거나 따옴표가 얽히면 .sh 파일로 저장한 뒤 -Command 대신 -Script ") +
          dq(QStringLiteral("<파일경로>")) + QStringLiteral(" 를 쓴다."),
      QStringLiteral("  런처는 즉시 job id를 돌려주고 끝난다 — 그 자리에서 기다리지 말고 답변을 마쳐라."),
      QStringLiteral("  (nohup·setsid·&로 그냥 떼어놓거나, 결과를 기다리며 턴을 붙잡고 있는 것은 금지)"),
  };
  return lines.join(QLatin1Char('\n'));
}

// The caller's clock is passed in as now and used for the whole scan, so ages and fallback times
// agree with each other. The parameters are taken by value because the coroutine may suspend after
// the caller's own strings are gone.
QCoro::Task<std::vector<BgJob>> BgJobStore::scan(QString storeDir, int64_t now) {
  std::vector<BgJob> out;
  const QString root = jobsDir(storeDir);
  if (!QFileInfo(root).isDir()) co_return out;
  const QStringList names = jobFolders(storeDir);
  int n = 0;
  for (const QString& id : names) {
    if (++n % kScanBatch == 0) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    const QString dir = root + QLatin1Char('/') + id;
    const auto record = readObject(dir + QStringLiteral("/job.json"));
    // A folder can exist before its job.json does, as the launcher makes it first; it is passed
    // over now and picked up by a later scan.
    if (!record) continue;
    BgJob job;
    job.id = id;
    job.dir = dir;
    job.outLog = dir + QStringLiteral("/out.log");
    job.errLog = dir + QStringLiteral("/err.log");
    job.thread = text(*record, "thread");
    // A missing pid becomes 0, which skips the liveness check: such a job ends through done.json
    // alone.
    job.pid = number(*record, "pid").value_or(0);
    job.startedAt = number(*record, "startedAt").value_or(now);
    job.label = labelOf(dir, id);
    const QString donePath = dir + QStringLiteral("/done.json");
    // done.json is looked at before the process, so a job that finished normally is not taken for
    // a vanished one when its pid is gone.
    if (QFileInfo::exists(donePath)) {
      // A done.json that cannot be read yet (half written) leaves the job running this time.
      if (const auto done = readObject(donePath)) {
        if (const auto code = number(*done, "exit")) job.exitCode = static_cast<int>(*code);
        job.endedAt = number(*done, "endedAt").value_or(now);
      }
    } else if (job.pid > 0 && now - job.startedAt > 20) {
      // Reached once the job is more than 20 seconds old. A process found alive clears an earlier
      // miss, so the misses that count have no live sighting between them.
      if (alive(job.pid, job.startedAt)) {
        missingSince.erase(id);
      } else if (auto it = missingSince.find(id); it == missingSince.end()) {
        // Example: a job started at 100 and found missing at 121 is noted here and stays running;
        // a scan at 126 or later that still misses it marks it vanished, with that scan's time as
        // its end.
        missingSince[id] = now;
      } else if (now - it->second >= 5) {
        job.vanished = true;
        job.endedAt = now;
      }
    }
    out.push_back(std::move(job));
  }
  // Jobs started in the same second keep their folder order, because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const BgJob& a, const BgJob& b) { return a.startedAt < b.startedAt; });
  co_return out;
}

// Works on the folder's modification time. Moving done.json into place changes that time, so for a
// finished job the seven days run from its end and not from its start.
void BgJobStore::sweep(const QString& storeDir, int64_t now) const {
  const QString root = jobsDir(storeDir);
  if (!QFileInfo(root).isDir()) return;
  for (const QString& id : jobFolders(storeDir)) {
    const QString dir = root + QLatin1Char('/') + id;
    const QDateTime changed = QFileInfo(dir).lastModified();
    // A folder aged exactly seven days is kept, as is one whose time cannot be read.
    if (!changed.isValid() || now - changed.toSecsSinceEpoch() <= kSweepAge) continue;
    // The folder's own time does not move while a job runs (its logs grow inside files).
    if (!QFileInfo::exists(dir + QStringLiteral("/done.json"))) {
      if (const auto record = readObject(dir + QStringLiteral("/job.json"))) {
        const int64_t pid = number(*record, "pid").value_or(0);
        if (pid > 0 && alive(pid, number(*record, "startedAt").value_or(0))) continue;
      }
    }
    // Reached by old folders with done.json, by those without a readable job.json, and by those
    // whose process no longer runs.
    QDir(dir).removeRecursively();
  }
}

QStringList BgJobStore::runningLabels(const QString& storeDir, const QString& threadId) {
  QStringList out;
  const QString root = jobsDir(storeDir);
  for (const QString& id : jobFolders(storeDir)) {
    const QString dir = root + QLatin1Char('/') + id;
    if (QFileInfo::exists(dir + QStringLiteral("/done.json"))) continue;
    const auto record = readObject(dir + QStringLiteral("/job.json"));
    // A folder whose job.json is not there yet is left out, since its thread cannot be known.
    if (!record || text(*record, "thread") != threadId) continue;
    out << labelOf(dir, id);
  }
  return out;
}

bool BgJobStore::processAlive(int64_t pid, int64_t startedAt) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and tests existence. ESRCH alone proves the process absent; a
  // permission error means that it exists under another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const auto stat = readBytes(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat) return !QFileInfo::exists(QStringLiteral("/proc/self/stat"));  // no /proc: the signal test alone
  // The process name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the fields are counted from the last one.
  const qsizetype close = stat->lastIndexOf(')');
  if (close < 0) return true;
  // Skipping the parenthesis and the space makes index 0 field 3, and so index 19 field 22.
  const QList<QByteArray> fields = stat->mid(close + 2).split(' ');
  // After the name: the state (field 3) ... the start time in clock ticks since boot (field 22).
  if (fields.size() < 20) return true;
  // A zombie still answers the signal test although its work is over.
  if (fields[0] == "Z" || fields[0] == "X") return false;
  const auto boot = bootTime();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Without a boot time or tick rate the start times cannot be compared, and the pid's existence
  // decides.
  if (!boot || ticks <= 0) return true;
  // Example: boot at 1000, 100 ticks per second and a field value of 5000 give a start at 1050. A
  // recorded startedAt of 1049 accepts 1047 to 1059, so this is the job's process.
  const int64_t started = *boot + fields[19].toLongLong() / ticks;
  // The wrapper starts right after the launcher takes its start time; a process that started
  // much earlier or later only reuses the number.
  return started >= startedAt - 2 && started <= startedAt + 10;
}

}  // namespace torvane::app::chat
