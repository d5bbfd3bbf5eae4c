#pragma once
// Two network namespaces joined by a veth pair: the chat host in one, its callers in the other,
// each caller with an overlay address of its own on the client side.
#include <QString>
#include <QStringList>
#include <memory>

#include "app/chat/chat_http.h"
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

}  // namespace torvane::app::chat::testing
