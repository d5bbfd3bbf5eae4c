#pragma once
// Claiming the account's AI host for this device, and going back to this device's own AI when
// the chosen device stops sharing its AI. Which device is the host, whether one may be chosen and
// the guarded write are the host choice's (ChatHostChoice); this reads them through it.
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
  std::optional<QString> hostRevokedNotice() const;
  void clearHostRevokedNotice();

 signals:
  void changed();

 private:
  QString hostRevokedNoticeText() const { return hostRevokedNotice().value_or(QString()); }

  ChatService& svc_;
};

}  // namespace torvane::app::chat
