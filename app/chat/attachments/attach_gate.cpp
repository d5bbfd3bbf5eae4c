/*
 * Decides whether an upload needs a person's consent and carries that consent to the upload
 * itself. evaluate lists the reasons to ask; ask queues the request and suspends until decide or
 * decideAll settles its decision, then a yes yields a token that consumeToken takes back once. The
 * hourly sum sees only what callers report through noteLanded, so each landed upload has to be
 * noted there. Landed uploads and raised quotas are kept per vid, tokens by their text, and all of
 * it lives in memory only.
 */
#include "app/chat/attachments/attach_gate.h"

#include <sys/statvfs.h>

#include <QCoroSignal>
#include <QDateTime>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>

#include "app/core/app_log.h"

namespace torvane::app::chat {

// The figures are written out here, so a change to the kGate limits in the header has to be made
// in these texts too.
QString attachGateReasonText(AttachGateReason r) {
  switch (r) {
    case AttachGateReason::size: return QStringLiteral("100MB 초과");
    case AttachGateReason::quota: return QStringLiteral("1시간 누적 500MB 초과");
    case AttachGateReason::disk: return QStringLiteral("호스트 디스크 여유 10GB 미만");
  }
  return {};
}

QString attach_gate::formatGateBytes(qint64 n) {
  if (n < 1024) return QStringLiteral("%1 B").arg(n);
  static const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  int unit = 0;
  // Stops at TB, the last unit, so larger sizes just show a larger number. 1536 bytes give "1.5
  // KB" and 1048576 give "1.0 MB".
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  const QString num = v < 100.0 ? QString::number(v, 'f', 1) : QString::number(v, 'f', 0);
  return num + QLatin1Char(' ') + QString::fromLatin1(kUnits[unit]);
}

std::optional<qint64> freeSpaceOf(const QString& path, QString* error) {
  // The nearest folder that exists: the target file itself usually does not yet.
  QString at = path;
  while (!at.isEmpty() && !QFileInfo::exists(at)) {
    const QString up = QFileInfo(at).path();
    // The root is its own parent; without this stop a path that never exists would loop forever.
    if (up == at) break;
    at = up;
  }
  struct statvfs st {};
  if (::statvfs(QFile::encodeName(at.isEmpty() ? QStringLiteral(".") : at).constData(), &st) != 0) {
    if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
  }
  // statvfs counts its blocks in units of f_frsize, not f_bsize.
  return static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
}

AttachGate::AttachGate(Env env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  // Each empty hook gets its default here except freeSpace, which freeSpaceFor replaces with
  // freeSpaceOf at call time.
  if (!env_.nowMs) env_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (!env_.randomBytes) {
    env_.randomBytes = [](int n) {
      QByteArray b(n, Qt::Uninitialized);
      // Fills whole 32-bit words, so n must be a multiple of 4; the 16 that _newToken asks for
      // make four words.
      QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(b.data()),
                                           reinterpret_cast<quint32*>(b.data()) + n / 4);
      return b;
    };
  }
  if (!env_.log) env_.log = [](const QString& line) { AppLog::write(line); };
}

void AttachGate::log(const QString& line) const { env_.log(line); }

std::optional<qint64> AttachGate::freeSpaceFor(const QString& path) const {
  if (env_.freeSpace) return env_.freeSpace(path);
  QString error;
  auto free = freeSpaceOf(path, &error);
  if (!free) log(QStringLiteral("§6bd.14 free space probe failed (%1): %2").arg(path, error));
  return free;
}

qint64 AttachGate::recentBytes(int64_t callerVid) {
  auto it = _landed.find(callerVid);
  if (it == _landed.end()) return 0;
  // 3600 * 1000 ms is one hour. Older entries are erased as the sum is taken, which keeps the list
  // short and is why this method is not const; an entry exactly an hour old still counts.
  const int64_t cutoff = env_.nowMs() - 3600 * 1000;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Landed& l) { return l.atMs < cutoff; }), list.end());
  qint64 sum = 0;
  for (const Landed& l : list) sum += l.bytes;
  return sum;
}

qint64 AttachGate::allowanceOf(int64_t callerVid) const {
  auto it = _allowance.find(callerVid);
  return it == _allowance.end() ? 0 : it->second;
}

std::vector<AttachGateReason> AttachGate::evaluate(qint64 size, const QString& target, int64_t callerVid) {
  std::vector<AttachGateReason> out;
  if (size > kGateSizeLimit) out.push_back(AttachGateReason::size);
  // The new upload counts towards the sum: with 450 MiB landed this hour, 50 MiB still fits and
  // one byte more asks. A negative size counts as 0, so it cannot lower the sum.
  if (recentBytes(callerVid) + std::max<qint64>(size, 0) > kGateHourlyQuota + allowanceOf(callerVid))
    out.push_back(AttachGateReason::quota);
  // Free space that cannot be read adds no reason.
  if (const auto free = freeSpaceFor(target); free && *free < kGateDiskReserve) out.push_back(AttachGateReason::disk);
  return out;
}

void AttachGate::noteLanded(int64_t callerVid, qint64 bytes) { _landed[callerVid].push_back({env_.nowMs(), bytes}); }

QString AttachGate::_newToken() {
  const QByteArray b = env_.randomBytes(16);
  return QString::fromLatin1(b.toHex());
}

bool AttachGate::consumeToken(const std::optional<QString>& token, qint64 size) {
  if (!token) return false;
  auto it = _tokens.find(*token);
  if (it == _tokens.end()) return false;
  const qint64 approved = it->second;
  // Erased before the size is compared, so a token is used up even when the upload turns out too
  // large for it.
  _tokens.erase(it);
  // Leaves 1024 bytes of slack: a token for 5000 bytes covers an upload of up to 6024.
  return size < 1 || approved + 1024 >= size;
}

QCoro::Task<std::optional<QString>> AttachGate::ask(AttachApprovalRequest request) {
  if (!request.decision) request.decision = std::make_shared<GateDecision>();
  // This shared pointer keeps the decision alive across the wait and later identifies the entry to
  // remove.
  auto decision = request.decision;
  QStringList texts;
  for (AttachGateReason r : request.reasons) texts << attachGateReasonText(r);
  _pending.push_back(request);
  emit pendingChanged();
  log(QStringLiteral("§6bd.14 approval asked: \"%1\" %2B from vid %3 (%4)")
          .arg(request.name)
          .arg(request.size)
          .arg(request.vid)
          .arg(texts.join(QStringLiteral(", "))));
  // A slot on pendingChanged may have answered already. The signal would then be gone, and waiting
  // for it would never end.
  if (!decision->answer) co_await qCoro(decision.get(), &GateDecision::settled);
  // Matches by decision rather than id, so another request with the same id stays queued.
  _pending.erase(std::remove_if(_pending.begin(), _pending.end(),
                                [&](const AttachApprovalRequest& r) { return r.decision == decision; }),
                 _pending.end());
  emit pendingChanged();
  if (!*decision->answer) co_return std::nullopt;
  // A yes to a quota request also raises that vid's limit by 1 GiB, from 500 MiB to 1524 MiB the
  // first time, so the next uploads need not ask for the same reason.
  if (std::find(request.reasons.begin(), request.reasons.end(), AttachGateReason::quota) != request.reasons.end())
    _allowance[request.vid] += kGateQuotaAllowance;
  const QString token = _newToken();
  _tokens[token] = request.size;
  co_return token;
}

void AttachGate::decide(const QString& id, bool yes) {
  // Walks a copy, because settling can run code that changes _pending, such as a resumed ask.
  // Answered requests are passed over, so only the first open one with this id is settled.
  for (const AttachApprovalRequest& r : std::vector<AttachApprovalRequest>(_pending)) {
    if (r.id == id && r.decision && !r.decision->answer) {
      r.decision->settle(yes);
      return;
    }
  }
}

void AttachGate::decideAll(bool yes) {
  // The copy also limits the answer to requests that were waiting when the call began; those added
  // meanwhile stay open.
  for (const AttachApprovalRequest& r : std::vector<AttachApprovalRequest>(_pending)) {
    if (r.decision && !r.decision->answer) r.decision->settle(yes);
  }
}

QVariantList AttachGate::pendingList() const {
  QVariantList out;
  for (const AttachApprovalRequest& r : _pending) {
    QStringList texts;
    for (AttachGateReason why : r.reasons) texts << attachGateReasonText(why);
    out << QVariantMap{{QStringLiteral("id"), r.id},
                       {QStringLiteral("roomTitle"), r.roomTitle},
                       {QStringLiteral("deviceName"), r.deviceName},
                       {QStringLiteral("vid"), QVariant::fromValue<qint64>(r.vid)},
                       {QStringLiteral("name"), r.name},
                       {QStringLiteral("size"), QVariant::fromValue<qint64>(r.size)},
                       {QStringLiteral("sizeText"), attach_gate::formatGateBytes(r.size)},
                       {QStringLiteral("reasons"), texts}};
  }
  return out;
}

}  // namespace torvane::app::chat
