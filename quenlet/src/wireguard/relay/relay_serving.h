#pragma once
// The TLS relay server that relay serving runs, and the self-probe of its external endpoint, as
// the data plane reaches them through its hooks. The maintenance loop starts the server when
// relay serving turns on (a new certificate each time, kept in memory only) and stops it when
// serving turns off; the data plane stops it when it is released.
#include <memory>
#include <mutex>
#include <optional>

#include "quenlet/src/wireguard/data_plane.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"
#include "quenlet/src/wireguard/relay/relay_tls_server.h"

namespace torvane::quenlet {

class RelayServing {
 public:
  // Fills the relay-server, self-probe and attach hooks of `hooks` with `self`: the data plane
  // started with them hands itself over through the attach hook.
  static void install(const std::shared_ptr<RelayServing>& self, DataPlaneHooks& hooks);

  // The data plane whose hub, socket and log the server uses; until then (and once that data
  // plane stopped) the server does not start.
  void attach(const DataPlaneSharedPtr& dp);

  // A new certificate, then the server on 0.0.0.0:0; does nothing while one runs.
  RelayStartOutcome start();
  void stop();
  std::optional<RelayServerInfo> server() const;
  // One self-dial probe of `endpoint` for `fp`; logs when the decision to report changes.
  bool self_probe(const SocketAddr& endpoint, const CertFp& fp);

 private:
  mutable std::mutex mu_;
  std::weak_ptr<DataPlaneShared> dp_;
  std::unique_ptr<RelayTlsServerHandle> server_;
  CertFp fp_{};
};

}  // namespace torvane::quenlet
