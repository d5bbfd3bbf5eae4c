#pragma once
// Two network namespaces joined by a veth pair: the chat host in one, its callers in the other,
// each caller with an overlay address of its own on the client side.
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <memory>

#include "app/chat/host/chat_http.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "service/tests/support/proc_harness.h"

namespace torvane::app::chat::testing {

constexpr int64_t kHostVid = 7001;    // the host device
constexpr int64_t kClientVid = 7002;  // another device of the account

class HostNet {
 public:
  // `clientAddrs`: extra IPv6 (under fd2f:9c0a:71e4::/48) and IPv4 (100.64.0.0/16) addresses of
  // the client side.
  explicit HostNet(const QStringList& clientAddrs);
  torvane::testing::Netns host{"chh"};
  torvane::testing::Netns client{"chc"};
  QString hostV6;  // overlay IPv6 of kHostVid
  QString hostV4 = QStringLiteral("100.64.27.89");
  // Takes the client's side of the link down and up again (its addresses are kept).
  void clientLink(bool up);
};

// A chat service as kHostVid that knows kClientVid as a device of its account, bound to account 1.
ChatService& ownAccountHost(ChatFixture& fx);

// One HTTP call made from `ns` (its socket is made there), run to its end.
HttpCallResult callFrom(const torvane::testing::Netns& ns, HttpCall call);

// ---- hostile callers: plain sockets that do what an attacker does ----

// The resident memory of this process (the host runs on its event loop), in bytes.
int64_t residentBytes();
// A TCP connection from `source` in `ns` to the host's port, connected (the kernel completes
// it without the host's loop). `rcvbuf` > 0 keeps the receive buffer that small.
int rawConnect(const torvane::testing::Netns& ns, const QString& source, const QString& dest, int rcvbuf = 0);
bool sendAll(int fd, const QByteArray& bytes);
int pollFlags(int fd);
// Everything the host answers on `fd` up to its close, while the host's loop runs.
QByteArray readToClose(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));
int statusOf(const QByteArray& reply);

}  // namespace torvane::app::chat::testing
