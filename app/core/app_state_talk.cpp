// AppState's talk link: the talk root, the project's status, room deletions, and the pending
// jobs the service hands to this device (run once each, their output sent back).
#include <fcntl.h>
#include <unistd.h>

#include <QCoroProcess>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>

#include "app/core/app_error.h"
#include "app/core/app_state.h"
#include "app/core/talk_dispatch_model.h"

namespace torvane::app {

namespace {

constexpr const char* kTalkRootFile = "qo_talk_root.txt";
constexpr int kVerdictChars = 200;

// The job id as one plain file name: every character but ASCII letters, digits, "-", "_" and
// "." becomes "_" (an agent may name its job folder as it likes).
QString scriptNamePart(const QString& id) {
  QString out;
  out.reserve(id.size());
  for (const QChar c : id) {
    const char16_t u = c.unicode();
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                       u == '_' || u == '.';
    out += plain ? c : QLatin1Char('_');
  }
  return out;
}

// A fresh folder only this user can enter (mkdtemp makes it 0700 and never reuses a name).
QString makePrivateFolder(const QString& parent) {
  QByteArray tmpl = QFile::encodeName(QDir(parent).filePath(QStringLiteral("qo_talk_XXXXXX")));
  if (!::mkdtemp(tmpl.data())) throw AppError(QStringLiteral("cannot create a private job folder in ") + parent);
  return QFile::decodeName(tmpl);
}

// Creates the script exclusively (no following a planted name) with the job's command.
void writeScript(const QString& path, const QString& command) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw AppError(QStringLiteral("cannot create the job script ") + path);
  const QByteArray text = command.toUtf8() + '\n';
  qsizetype done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
    if (n <= 0) {
      ::close(fd);
      throw AppError(QStringLiteral("cannot write the job script ") + path);
    }
    done += n;
  }
  if (::close(fd) != 0) throw AppError(QStringLiteral("cannot write the job script ") + path);
}

}  // namespace

QCoro::Task<void> AppState::registerTalkProject(TalkRegistration r) {
  co_await svc().talkRegister(r.root, r.role, r.device, r.project, r.listen, r.syncPeers, r.aiCommand);
  const QString root = r.root;
  talkRoot_ = root;
  emit talkChanged();
  try {
    QSaveFile f(supportFile(QString::fromLatin1(kTalkRootFile)));
    if (f.open(QIODevice::WriteOnly)) {
      f.write(root.toUtf8());
      if (!f.commit())
        throw AppError(QStringLiteral("cannot write ") + f.fileName() + QStringLiteral(": ") + f.errorString());
    } else {
      throw AppError(QStringLiteral("cannot write ") + f.fileName() + QStringLiteral(": ") + f.errorString());
    }
  } catch (...) {
    stepFailed(QStringLiteral("talk: saving the talk root"));
  }
  co_await refreshTalk();
}

QCoro::Task<void> AppState::refreshTalk() {
  if (!talkRoot_) co_return;
  bool missing = false;
  std::optional<TalkProject> project;
  try {
    project = co_await svc().talkStatus(*talkRoot_);
  } catch (const TalkProjectMissing&) {
    missing = true;
  }
  if (missing) {
    talkRoot_.reset();
    talkProject_.reset();
    try {
      QFile::remove(supportFile(QString::fromLatin1(kTalkRootFile)));
    } catch (...) {
      stepFailed(QStringLiteral("talk: forgetting the talk root"));
    }
  } else if (project) {
    talkProject_ = std::move(project);
  }
  emit talkChanged();
}

QCoro::Task<void> AppState::loadTalkRoot() {
  try {
    QFile f(supportFile(QString::fromLatin1(kTalkRootFile)));
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) co_return;
    const QString root = QString::fromUtf8(f.readAll()).trimmed();
    if (root.isEmpty()) co_return;
    talkRoot_ = root;
    emit talkChanged();
  } catch (...) {
    stepFailed(QStringLiteral("talk: reading the talk root"));
    co_return;
  }
  try {
    co_await refreshTalk();
  } catch (...) {
    stepFailed(QStringLiteral("talk: status"));
  }
}

QCoro::Task<void> AppState::talkRoomDeleted(QString threadId) {
  if (threadId.isEmpty()) co_return;
  co_await svc().talkRoomDeleted(std::move(threadId));
}

QCoro::Task<void> AppState::runPendingTalkJob() {
  if (talkJobRunning_) co_return;
  const std::optional<TalkPendingJob> job = co_await svc().talkPending();
  if (!job) co_return;
  talkJobRunning_ = true;
  std::optional<QString> failure;
  try {
    if (env_.chat) co_await env_.chat->prepareTalkJob(job->jobDir);
    const QString model = readDispatchModel(talkRoot_, [this](const QString& line) { log(line); });
    const QString folder = makePrivateFolder(env_.tempDir);
    const QString script = QDir(folder).filePath(QStringLiteral("qo_talk_") + scriptNamePart(job->job) +
                                                 QStringLiteral(".sh"));
    bool started = false;
    int code = -1;
    QString out, err, startError;
    try {
      writeScript(script, job->command);
      QProcess p;
      if (!model.isEmpty()) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("ANTHROPIC_MODEL"), model);
        p.setProcessEnvironment(e);
      }
      // The job folder goes to the script as its one argument ($1), never into its text.
      p.setProgram(QStringLiteral("/bin/sh"));
      p.setArguments({script, job->jobDir});
      started = co_await qCoro(p).start();
      if (started) {
        co_await qCoro(p).waitForFinished(-1);
        code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        out = QString::fromUtf8(p.readAllStandardOutput());
        err = QString::fromUtf8(p.readAllStandardError());
      } else {
        startError = QStringLiteral("cannot start /bin/sh: ") + p.errorString();
      }
    } catch (...) {
      QFile::remove(script);
      QDir().rmdir(folder);
      throw;
    }
    QFile::remove(script);
    QDir().rmdir(folder);
    if (!started) throw AppError(startError);

    const bool ok = code == 0;
    QString verdict;
    for (const QString& line : out.split(QLatin1Char('\n'))) {
      const QString t = line.trimmed();
      if (t.isEmpty() || t.startsWith(QLatin1Char('#'))) continue;
      verdict = t.left(kVerdictChars);
      break;
    }
    if (verdict.isEmpty())
      verdict = ok ? QStringLiteral("완료")
                   : QStringLiteral("실패 (종료코드 ") + QString::number(code) + QLatin1Char(')');
    QString body = QStringLiteral("# 결론 (AI 출력)\n") + out.trimmed();
    if (!err.trimmed().isEmpty()) body += QStringLiteral("\n\n# stderr\n") + err.trimmed();
    body += QLatin1Char('\n');
    co_await svc().talkSubmitResult(job->job, ok ? QStringLiteral("ok") : QStringLiteral("fail"), verdict, body);
    co_await refreshTalk();
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (failure) {
    try {
      co_await svc().talkSubmitResult(job->job, QStringLiteral("blocked"), QStringLiteral("실행 실패: ") + *failure,
                                      QStringLiteral("# 결론\n") + *failure + QLatin1Char('\n'));
    } catch (...) {
      talkJobRunning_ = false;
      throw;
    }
  }
  talkJobRunning_ = false;
}

}  // namespace torvane::app
