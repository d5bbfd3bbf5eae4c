#pragma once
// Relayed datagrams inside the data plane: Deliver frames that reach this device (from the UDP
// relay in use, from the TCP 443 relay client, or from the own hub through "wg-relay-local"),
// the sinks their answers leave through, the UDP side of the own hub on the main socket, the
// start of a TCP 443 relay client, and the relay transport step of the maintenance loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlet/src/wireguard/data_plane.h"
#include "quenlet/src/wireguard/maintenance.h"
#include "quenlet/src/wireguard/relay/relay_tcp443.h"

namespace torvane::quenlet {

// Takes one complete Send frame (the answer to a delivered datagram).
using RelaySendSink = std::function<void(std::vector<uint8_t> send_frame)>;

// True when the frame carried a datagram that a peer's session accepted. `from_relay_client`:
// the frame came from a relay this device is a client of (sets the peer's relayed flag).
bool handle_relay_deliver_frame(DataPlaneShared& s, std::span<const uint8_t> frame, bool from_relay_client,
                                const RelaySendSink& sink);

// A datagram on the main socket for the own hub (first byte 0x80 or above, not Deliver).
void handle_relay_serving_datagram(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src);
// A run of such datagrams of `segment` bytes each (the last may be shorter) from one source, as
// one coalesced receive hands them over: one hub lock for all, and the Deliver frames for each
// UDP client leave batched.
void handle_relay_serving_run(DataPlaneShared& s, const uint8_t* d, size_t len, size_t segment, const SocketAddr& src);

// A frame the own hub addressed to this device; answers go back through the hub.
void handle_relay_local_frame(DataPlaneShared& s, std::span<const uint8_t> frame);

// Keeps the last 256 events.
void push_maintenance_event(DataPlaneShared& s, uint8_t event);

// The hooks that route relayed frames into the functions above.
DataPlaneHooks relay_hooks_for(DataPlaneShared& s, DataPlaneHooks base);

// The TCP 443 relay client as the data plane's relay session holds it.
class Tcp443RelaySession : public RelayTcpClient {
 public:
  explicit Tcp443RelaySession(RelayTcp443HandlePtr h) : h_(std::move(h)) {}
  bool connected() const override { return h_->connected(); }
  bool enqueue(std::vector<uint8_t> frame) override { return h_->enqueue(std::move(frame)); }
  const RelayTcp443Handle& handle() const { return *h_; }

 private:
  RelayTcp443HandlePtr h_;
};

// Starts (or keeps) the TCP 443 relay client for host:port pinned to `cert_fp`; fails when the
// pin does not parse or the client cannot be started.
Status connect_relay_tcp443(const DataPlaneSharedPtr& s, const std::string& host, uint16_t port,
                            const std::string& cert_fp);

// Step C: the relay transport decision, every tick.
MaintenanceStep relay_transport_step(const DataPlaneSharedPtr& s, MaintInstant loop_start);
// Step E: the hub forgets registrations not refreshed for 120 s, every 20 s.
MaintenanceStep relay_hub_expiry_step(DataPlaneShared& s);

}  // namespace torvane::quenlet
