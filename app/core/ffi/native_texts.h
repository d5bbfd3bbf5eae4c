#pragma once
// The JSON texts the app sends to the native core library and reads back.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace torvane::app {

struct RegisterDeviceArgs {
  QString identityKeyPath;
  int64_t accountId = 0;  // 0 while not known
  int64_t ownerRef = 0;
  QStringList candidates;  // "a.b.c.d:port"; other forms are left out
  int64_t reachabilityGrade = 0;
  bool relayRole = false;
  QString wgPublicKeyHex;
  std::optional<uint64_t> updateVirtualId;  // when re-registering
};
QString registerDeviceRequest(const RegisterDeviceArgs& a);

struct RegisterDeviceReply {
  bool ok = false;
  QString status;  // "rejected" when the device was refused
  uint64_t virtualId = 0;
  int64_t accountId = 0;
  QString error;
};
// Throws ReplyFormatError for a text that is not a JSON object, and AppError for a successful
// registration whose virtual id is 0 or does not fit the service's 32 bits.
RegisterDeviceReply readRegisterDeviceReply(const QString& text);

QString signRelayServingRequest(const QString& identityKeyPath, int64_t accountId, uint64_t virtualId,
                                const QString& certFp, int64_t externalPort);
struct RelayServingSignature {
  bool ok = false;
  QString identityPublicKey;
  int64_t counter = 0;
  QString signature;
};
RelayServingSignature readRelayServingSignature(const QString& text);

QString oidcLoginRequest(const QString& loginBase, const QString& provider);
struct OidcLoginReply {
  bool ok = false;
  QString error;  // "could not open a browser..." when no browser started
  int64_t accountId = 0;
  int64_t userId = 0;
  std::optional<QString> email;
  bool noBrowser() const { return error.startsWith(QLatin1String("could not open a browser")); }
};
OidcLoginReply readOidcLoginReply(const QString& text);

QString openBrowserRequest(const QString& url);
struct OpenBrowserReply {
  bool ok = false;
  QStringList attempts;
  std::optional<QString> error;
};
OpenBrowserReply readOpenBrowserReply(const QString& text);

}  // namespace torvane::app
