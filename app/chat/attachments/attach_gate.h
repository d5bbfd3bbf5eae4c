#pragma once
// The upload gate of the chat host: large or frequent uploads from other accounts' devices, and
// uploads onto a nearly full drive, wait for this device's user; a yes is a one-use token for
// the upload that follows.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace torvane::app::chat {

enum class AttachGateReason { size, quota, disk };

// The text the host shows and logs for a reason.
QString attachGateReasonText(AttachGateReason r);

namespace attach_gate {
// Bytes as "1023 B", "1.0 KB", "100 KB" ... "1.0 TB".
QString formatGateBytes(qint64 n);
}  // namespace attach_gate
using attach_gate::formatGateBytes;

constexpr qint64 kGateSizeLimit = 104857600;      // 100 MiB
constexpr qint64 kGateHourlyQuota = 524288000;    // 500 MiB
constexpr qint64 kGateDiskReserve = 10737418240;  // 10 GiB
constexpr qint64 kGateQuotaAllowance = 1073741824;

class GateDecision;

struct AttachApprovalRequest {
  QString id;
  QString roomTitle;
  QString deviceName;
  int64_t vid = 0;
  QString name;
  qint64 size = 0;
  std::vector<AttachGateReason> reasons;
  std::shared_ptr<GateDecision> decision;
};

// The one-time yes or no of a request.
class GateDecision : public QObject {
  Q_OBJECT
 public:
  std::optional<bool> answer;
  void settle(bool yes) {
    if (answer) return;
    answer = yes;
    emit settled();
  }
 signals:
  void settled();
};

class AttachGate : public QObject {
  Q_OBJECT
  // The requests waiting for this device's user, oldest first: maps with "id", "roomTitle",
  // "deviceName", "vid", "name", "size", "sizeText" and "reasons" (their texts).
  Q_PROPERTY(QVariantList pending READ pendingList NOTIFY pendingChanged)

 public:
  struct Env {
    std::function<int64_t()> nowMs;                                       // epoch milliseconds
    std::function<std::optional<qint64>(const QString& path)> freeSpace;  // none: unknown
    std::function<QByteArray(int n)> randomBytes;
    std::function<void(const QString&)> log;
  };
  explicit AttachGate(Env env = {}, QObject* parent = nullptr);

  std::vector<AttachGateReason> evaluate(qint64 size, const QString& target, int64_t callerVid);
  // Waits for the user's answer; the token of a yes, none for a no.
  QCoro::Task<std::optional<QString>> ask(AttachApprovalRequest request);
  Q_INVOKABLE void decide(const QString& id, bool yes);
  Q_INVOKABLE void decideAll(bool yes);
  bool consumeToken(const std::optional<QString>& token, qint64 size);
  void noteLanded(int64_t callerVid, qint64 bytes);
  std::optional<qint64> freeSpaceFor(const QString& path) const;
  qint64 recentBytes(int64_t callerVid);
  QString _newToken();
  Q_INVOKABLE QString formatGateBytes(qint64 n) const { return attach_gate::formatGateBytes(n); }
  const std::vector<AttachApprovalRequest>& pendingRequests() const { return _pending; }
  qint64 allowanceOf(int64_t callerVid) const;

 signals:
  void pendingChanged();

 private:
  QVariantList pendingList() const;
  void log(const QString& line) const;
  struct Landed {
    int64_t atMs = 0;
    qint64 bytes = 0;
  };
  Env env_;
  std::vector<AttachApprovalRequest> _pending;
  std::map<int64_t, std::vector<Landed>> _landed;
  std::map<int64_t, qint64> _allowance;
  std::map<QString, qint64> _tokens;
};

// Free bytes for an unprivileged writer on the file system holding `path` (or its nearest
// existing folder); none when that cannot be read.
std::optional<qint64> freeSpaceOf(const QString& path, QString* error = nullptr);

}  // namespace torvane::app::chat
