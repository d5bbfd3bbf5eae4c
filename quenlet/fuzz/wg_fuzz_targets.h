#pragma once
// Fuzz targets of the WireGuard engine: the message parser with everything a session does
// with a received datagram, and the cookie path (mac1/mac2 checks under load, cookie replies).
// Each returns false when an invariant breaks: a datagram that was changed but still decrypts,
// or a cookie reply accepted for a message it does not answer. The libFuzzer entry points in
// this folder and the short runs of the unit tests call them.
#include <algorithm>
#include <cstring>
#include <memory>

#include "quenlet/src/wireguard/session.h"
#include "quenlet/src/wireguard/session_manager.h"

namespace torvane::quenlet::wg::fuzz {

// Two sessions with keys in place, a responder for the second, and one datagram of each kind.
struct Fixture {
  ManualClock clock;
  std::shared_ptr<StaticIdentity> id_a, id_b;
  std::shared_ptr<RateLimiter> lim_a, lim_b, loaded_b;
  std::unique_ptr<Session> a, b, b_loaded;
  std::unique_ptr<InitiationResponder> responder_b;
  SourceIp src_a = SourceIp::v4((const uint8_t[]){198, 18, 0, 1});
  Bytes initiation, response, cookie_reply, transport, transport_plain;

  Fixture() {
    Key pa, pb;
    x25519_generate(pa.data());
    x25519_generate(pb.data());
    id_a = std::make_shared<StaticIdentity>(pa);
    id_b = std::make_shared<StaticIdentity>(pb);
    lim_a = std::make_shared<RateLimiter>(id_a->pub, 1u << 30, clock);
    lim_b = std::make_shared<RateLimiter>(id_b->pub, 1u << 30, clock);
    loaded_b = std::make_shared<RateLimiter>(id_b->pub, 0, clock);
    Session::Options o;
    o.clock = &clock;
    a = std::make_unique<Session>(id_a, id_b->pub, 1, lim_a, o);
    b = std::make_unique<Session>(id_b, id_a->pub, 2, lim_b, o);
    b_loaded = std::make_unique<Session>(id_b, id_a->pub, 3, loaded_b, o);
    responder_b = std::make_unique<InitiationResponder>(pb, lim_b);

    initiation = a->format_handshake_initiation(true).data;
    response = b->decapsulate(initiation, src_a).data;
    a->decapsulate(response, std::nullopt);
    transport_plain = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 100, 64, 0, 1, 100, 64, 0, 2};
    transport = a->encapsulate(transport_plain).data;
    b->decapsulate(transport, src_a);  // confirms b's keys
    transport = a->encapsulate(transport_plain).data;
    clock.advance(std::chrono::seconds(6));
    Bytes init2 = a->format_handshake_initiation(true).data;
    cookie_reply = b_loaded->decapsulate(init2, src_a).data;
  }

  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

// Any bytes as a received datagram: parser, session and the device-wide responder.
inline bool fuzz_message_parser(const uint8_t* data, size_t size) {
  Fixture& f = Fixture::get();
  ByteView d(data, size);
  (void)parse_message(d);
  (void)receiver_index_of(d);
  auto r = f.b->decapsulate(d, f.src_a);
  if (r.op == SessionOp::WriteToTunnel) {
    // Only the untouched transport datagram may decrypt (the fuzzer holds no keys).
    if (size != f.transport.size() || std::memcmp(data, f.transport.data(), size) != 0) return false;
    if (r.data != f.transport_plain) return false;
  }
  f.clock.advance(std::chrono::milliseconds(25));  // past the initiation flood guard
  auto out = f.responder_b->begin(d, f.src_a);
  if (out.start && out.start->initiator_static != f.id_a->pub) return false;  // only a's own key decrypts
  return true;
}

// Handshake messages through a loaded limiter (mac1 made valid, so mac2 and the cookie code run),
// and any bytes as a cookie reply at the initiator.
inline bool fuzz_cookie_path(const uint8_t* data, size_t size) {
  Fixture& f = Fixture::get();
  if (size == 0) return true;
  Bytes msg(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    if (auto offs = mac_offsets(msg)) {
      mac(msg.data() + offs->mac1, ByteView(f.id_b->mac1_key, kHashLen), ByteView(msg.data(), offs->mac1));
    }
    auto v = f.loaded_b->verify(msg, f.src_a);
    if (auto* c = std::get_if<RateLimiter::SendCookie>(&v)) {
      if (c->reply.size() != kCookieReplyLen || !is_msg(c->reply[0], MsgType::CookieReply)) return false;
    }
    return true;
  }
  auto r = f.a->decapsulate(msg, std::nullopt);
  if (msg.size() == kCookieReplyLen && is_msg(msg[0], MsgType::CookieReply) && r.op == SessionOp::Done &&
      msg != f.cookie_reply) {
    // A changed cookie reply must not pass the AEAD. (The receiver index alone is not covered.)
    const Bytes& b = f.cookie_reply;
    const size_t rest = kCookieReceiver + 4;
    if (b.size() != msg.size() || !std::equal(msg.begin(), msg.begin() + kCookieReceiver, b.begin()) ||
        !std::equal(msg.begin() + rest, msg.end(), b.begin() + rest))
      return false;
  }
  return true;
}

}  // namespace torvane::quenlet::wg::fuzz
