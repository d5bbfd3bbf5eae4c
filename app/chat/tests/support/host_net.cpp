#include "app/chat/tests/support/host_net.h"

#include <stdexcept>

#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {

namespace {
void must(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string("setup failed: ") + what);
}
}  // namespace

HostNet::HostNet(const QStringList& clientAddrs) {
  hostV6 = ulaForVid(kHostVid);
  const std::string h = host.name();
  const std::string c = client.name();
  using torvane::testing::run_program;
  must(run_program({"ip", "-n", h, "link", "add", "vh", "type", "veth", "peer", "name", "vc", "netns", c}), "veth");
  must(client.exec({"sysctl", "-q", "-w", "net.ipv6.conf.vc.keep_addr_on_down=1"}), "sysctl");
  must(host.exec({"ip", "addr", "add", hostV6.toStdString() + "/48", "dev", "vh", "nodad"}), "host v6");
  must(host.exec({"ip", "addr", "add", hostV4.toStdString() + "/16", "dev", "vh"}), "host v4");
  const std::string own = ulaForVid(kClientVid).toStdString();
  must(client.exec({"ip", "addr", "add", own + "/48", "dev", "vc", "nodad"}), "client v6");
  for (const QString& a : clientAddrs) {
    const bool v6 = a.contains(QLatin1Char(':'));
    must(client.exec({"ip", "addr", "add", a.toStdString() + (v6 ? "/128" : "/32"), "dev", "vc",
                      v6 ? "nodad" : "noprefixroute"}),
         "client addr");
  }
  must(host.exec({"ip", "link", "set", "vh", "up"}), "host up");
  clientLink(true);
}

void HostNet::clientLink(bool up) {
  must(client.exec({"ip", "link", "set", "vc", up ? "up" : "down"}), "link");
  if (!up) return;
  // Calls without a chosen source leave from the own device's address.
  client.exec({"ip", "-6", "route", "replace", hostV6.toStdString() + "/128", "dev", "vc", "src",
               ulaForVid(kClientVid).toStdString()});
  client.exec({"ip", "route", "replace", "100.64.0.0/16", "dev", "vc"});
}

HttpCallResult callFrom(const torvane::testing::Netns& ns, HttpCall call) {
  torvane::testing::ensureQtApp();
  std::optional<QCoro::Task<HttpCallResult>> task;
  {
    torvane::testing::EnterNetns in(ns);
    if (!in.ok()) throw std::runtime_error("cannot enter " + ns.name());
    task.emplace(httpCall(std::move(call)));
  }
  return torvane::testing::runTask(std::move(*task));
}

ChatService& ownAccountHost(ChatFixture& fx) {
  fx.vid = kHostVid;
  ChatEnv e = fx.env();
  e.devices = [] {
    RemoteDevice d;
    d.virtualId = kClientVid;
    return std::vector<RemoteDevice>{d};
  };
  fx.svc = std::make_unique<ChatService>(e);
  torvane::testing::runTask(fx.svc->bindAccount(1));
  return *fx.svc;
}

}  // namespace torvane::app::chat::testing
