#include "quenlet/src/wireguard/relay/relay_serving.h"

#include <openssl/crypto.h>

#include "quenlet/src/wireguard/data_plane_internal.h"

namespace torvane::quenlet {

void RelayServing::install(const std::shared_ptr<RelayServing>& self, DataPlaneHooks& hooks) {
  hooks.relay_server_start = [self] { return self->start(); };
  hooks.relay_server_stop = [self] { self->stop(); };
  hooks.relay_server = [self] { return self->server(); };
  hooks.relay_self_probe = [self](const SocketAddr& ep, const CertFp& fp) { return self->self_probe(ep, fp); };
  hooks.attach_relay_serving = [self](const DataPlaneSharedPtr& plane) { self->attach(plane); };
}

void RelayServing::attach(const DataPlaneSharedPtr& dp) {
  std::lock_guard lk(mu_);
  dp_ = dp;
}

RelayStartOutcome RelayServing::start() {
  RelayStartOutcome out;
  std::lock_guard lk(mu_);
  if (server_) return out;
  DataPlaneSharedPtr s = dp_.lock();
  // The stop flag is checked under the lock that stop() takes, so a server started here while
  // the data plane is released is dropped again by that release.
  if (!s || s->stop.load()) {
    out.start_error = "data plane not running";
    return out;
  }
  auto generated = relay_cert_generate();
  if (!generated) {
    out.cert_error = generated.error();
    return out;
  }
  RelayCert& cert = *generated;
  RelayHubRef hub(s, &s->relay.hub);
  auto started = relay_tls_server_start(*SocketAddr::parse("0.0.0.0:0"), cert.cert_der, cert.key_der, std::move(hub),
                                        s->socket, s->log);
  // The server's TLS context holds the key now.
  OPENSSL_cleanse(cert.key_der.data(), cert.key_der.size());
  if (auto* err = std::get_if<IoError>(&started)) {
    out.start_error = err->text;
    return out;
  }
  server_ = std::move(std::get<std::unique_ptr<RelayTlsServerHandle>>(started));
  fp_ = cert.cert_fp;
  return out;
}

void RelayServing::stop() {
  std::unique_ptr<RelayTlsServerHandle> gone;
  {
    std::lock_guard lk(mu_);
    gone = std::move(server_);
  }
  // The handle's destructor waits for the listener; not under the lock.
}

std::optional<RelayServerInfo> RelayServing::server() const {
  std::lock_guard lk(mu_);
  if (!server_) return std::nullopt;
  return RelayServerInfo{server_->local_addr().port, fp_};
}

bool RelayServing::self_probe(const SocketAddr& endpoint, const CertFp& fp) {
  DataPlaneSharedPtr s;
  {
    std::lock_guard lk(mu_);
    s = dp_.lock();
  }
  if (!s) return false;
  return relay_pool_report(endpoint, fp, s->relay_self_probe_ok, s->log);
}

}  // namespace torvane::quenlet
