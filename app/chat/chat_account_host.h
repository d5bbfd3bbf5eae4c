#pragma once
// The account's one AI host: which device the coordination server names, whether a device may
// be chosen, writing the choice with a guard against repeats, claiming it for this device, and
// going back to this device's own AI when the chosen device stops sharing its AI.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

namespace torvane::app::chat {

class ChatService;

class AccountAiHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString hostRevokedNotice READ hostRevokedNoticeText NOTIFY changed)

 public:
  static constexpr int64_t kPutGuardSecs = 120;
  static constexpr int64_t kAiGrantBit = 8;

  explicit AccountAiHost(ChatService& svc);
  // The one of a chat service (made on first use, owned by the service).
  static AccountAiHost& of(ChatService& svc);

  // The account AI host's virtual id: 0 when the list names none, none while nothing is known.
  std::optional<int64_t> accountAiHostVid() const;
  bool _isSelectableHostDevice(int64_t vid) const;
  // Writes the account's AI host; true when the server took it. Unless forced, the same vid is
  // not written again within 120 s (also after a failed write).
  QCoro::Task<bool> _putAccountAiHost(int64_t vid, bool force = false);
  // What this device tells the server in its presence report.
  bool servesAsAiHost() const;
  // Makes this device the account AI host at the user's request.
  QCoro::Task<bool> claimAccountAiHost();
  // True when it undid a remote host that no longer shares its AI (with a notice).
  QCoro::Task<bool> reconcileHostAvailability();
  // Back to this device's own AI.
  QCoro::Task<void> setRemoteHost();
  const std::optional<QString>& hostRevokedNotice() const { return hostRevokedNotice_; }
  void clearHostRevokedNotice();

 signals:
  void changed();

 private:
  QString hostRevokedNoticeText() const { return hostRevokedNotice_.value_or(QString()); }
  int64_t now() const;

  ChatService& svc_;
  std::optional<int64_t> lastAiHostPutVid_;
  std::optional<int64_t> lastAiHostPutAt_;
  std::optional<QString> hostRevokedNotice_;
};

}  // namespace torvane::app::chat
