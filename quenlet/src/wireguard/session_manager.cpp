/*
 * Makes WireGuard sessions and turns what the engine returns into owned values, printing errors on
 * the way. Sessions and the initiation responder draw on two process-wide stores, the identity of
 * the last private key and the list of rate limiters by public key, each behind its own mutex. An
 * incoming datagram takes session_decapsulate in one call, or session_begin_open, a decryption by
 * the caller and then session_finish_open. An initiation can instead pass
 * InitiationResponder::begin, whose start is then given to session_accept_initiation.
 */
#include "quenlet/src/wireguard/session_manager.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace torvane::quenlet::wg {

namespace {

// Guards the vector behind limiters(), which does no locking itself: take this first and hold it
// for as long as the reference is in use.
std::mutex g_limiters_mu;
std::vector<std::shared_ptr<RateLimiter>>& limiters() {
  static std::vector<std::shared_ptr<RateLimiter>> v;
  return v;
}

void print_line(const char* what, WgError e) {
  std::fprintf(stderr, "session_manager: %s: %s\n", what, wg_error_name(e));
}

// `offered` only serves to tell a Done that followed a cookie reply from a plain one, so callers
// that pass an empty view get plain Done.
Decapsulated to_decapsulated(SessionResult r, ByteView offered) {
  switch (r.op) {
    case SessionOp::Err:
      // A silent error skips the printed line but still comes out as Refused.
      if (!wg_error_is_silent(r.error)) print_line("failed to process incoming packet", r.error);
      return {DecapKind::Refused, {}};
    case SessionOp::Done:
      return {(!offered.empty() && is_msg(offered[0], MsgType::CookieReply)) ? DecapKind::DoneAfterCookie
                                                                             : DecapKind::Done,
              {}};
    case SessionOp::WriteToNetwork: return {DecapKind::SendToNetwork, std::move(r.data)};
    case SessionOp::WriteToTunnel: return {DecapKind::WriteToAdapter, std::move(r.data)};
  }
  // Reached only when op holds none of the four values; the default Decapsulated is Refused with
  // no data.
  return {};
}

bool is_handshake(ByteView d) {
  return !d.empty() && (is_msg(d[0], MsgType::Initiation) || is_msg(d[0], MsgType::Response));
}

}  // namespace

std::shared_ptr<RateLimiter> rate_limiter_for(const Key& local_public) {
  // One lock spans the search and the insertion, so two threads asking for the same new key cannot
  // end up with two limiters.
  std::lock_guard lk(g_limiters_mu);
  for (const auto& l : limiters())
    if (l->local_public() == local_public) return l;
  auto l = std::make_shared<RateLimiter>(local_public, kHandshakeRateLimit);
  limiters().push_back(l);
  return l;
}

size_t rate_limiter_count() {
  std::lock_guard lk(g_limiters_mu);
  return limiters().size();
}

std::shared_ptr<const StaticIdentity> identity_for(const Key& private_key) {
  // Every session of a data plane has the same identity: its public key is derived once, not
  // once per peer.
  static std::mutex mu;
  // A cache of one entry: calls with keys A, A, B, A build an identity three times. Replacing it
  // leaves earlier holders unharmed, as they share ownership of theirs.
  static std::shared_ptr<const StaticIdentity> last;
  std::lock_guard lk(mu);
  if (!last || !last->same_private_key(private_key)) last = std::make_shared<const StaticIdentity>(private_key);
  return last;
}

SessionPtr session_new(const Key& private_key, const Key& peer_public, uint32_t index) {
  return session_new(private_key, peer_public, index, system_clock_source());
}

SessionPtr session_new(const Key& private_key, const Key& peer_public, uint32_t index, const Clock& clock) {
  auto id = identity_for(private_key);
  // Has to come before `id` is moved into the session below.
  auto limiter = rate_limiter_for(id->pub);
  Session::Options o;
  o.persistent_keepalive = kPersistentKeepalive;
  o.clock = &clock;
  return std::make_shared<Session>(std::move(id), peer_public, index, std::move(limiter), o);
}

// An empty result means either an error, which has been printed, or that there is nothing to send
// now; the caller cannot tell the two apart.
std::optional<Bytes> session_encapsulate(Session& s, ByteView packet) {
  auto r = s.encapsulate(packet);
  if (r.op == SessionOp::Err) {
    print_line("encapsulation failed", r.error);
    return std::nullopt;
  }
  if (r.op != SessionOp::WriteToNetwork) return std::nullopt;
  return std::move(r.data);
}

Decapsulated session_decapsulate(Session& s, ByteView datagram, const std::optional<SourceIp>& src) {
  // Done before the engine sees the datagram, so a count that is due for a reset does not weigh on
  // this handshake. Transport data skips the limiter here.
  if (is_handshake(datagram)) s.limiter().reset_count_if_due();
  return to_decapsulated(s.decapsulate(datagram, src), datagram);
}

// `instead` is written only when there is a datagram to send in the packet's place and is
// otherwise left as it was, so pass it in empty.
std::optional<Session::SealTicket> session_begin_seal(Session& s, ByteView packet, std::optional<Bytes>& instead) {
  SessionResult r;
  auto t = s.begin_seal(packet, r);
  if (t) return t;
  if (r.op == SessionOp::Err) print_line("encapsulation failed", r.error);
  if (r.op == SessionOp::WriteToNetwork) instead = std::move(r.data);
  return std::nullopt;
}

std::optional<Session::OpenTicket> session_begin_open(Session& s, ByteView datagram,
                                                      const Session::OpenTicket* before) {
  SessionResult r;
  auto t = s.begin_open(datagram, r, before);
  // The converted value is dropped; the call is made for the error line it may print.
  if (!t) to_decapsulated(std::move(r), datagram);
  return t;
}

Decapsulated session_finish_open(Session& s, const Session::OpenTicket& t, size_t datagram_len, bool opened,
                                 Bytes plain) {
  // The session is not called at all for a failed tag, so a forged datagram cannot use up a
  // counter in its replay window.
  if (!opened) return to_decapsulated(SessionResult::err(WgError::InvalidAeadTag), ByteView());
  return to_decapsulated(s.finish_open(t, datagram_len, std::move(plain)), ByteView());
}

void session_finish_open_run(Session& s, std::span<Session::Opened> run, std::vector<Decapsulated>& out) {
  thread_local std::vector<SessionResult> results;
  s.finish_open_run(run, results);
  for (auto& r : results) out.push_back(to_decapsulated(std::move(r), ByteView()));
  // Keeps the capacity, so later runs on this thread that are no longer than this one need no new
  // allocation for the vector.
  results.clear();
}

std::optional<Bytes> session_handshake_initiation(Session& s) {
  auto r = s.format_handshake_initiation(false);
  if (r.op == SessionOp::Err) {
    print_line("handshake initiation failed", r.error);
    return std::nullopt;
  }
  if (r.op != SessionOp::WriteToNetwork) return std::nullopt;
  return std::move(r.data);
}

// An error gives nothing and prints nothing, just like a tick with no datagram due.
std::optional<Bytes> session_update_timers(Session& s) {
  auto r = s.update_timers();
  if (r.op != SessionOp::WriteToNetwork) return std::nullopt;
  return std::move(r.data);
}

// The limiter is looked up through identity_, which works because identity_ is declared first and
// members are initialised in declaration order.
InitiationResponder::InitiationResponder(const Key& private_key)
    : identity_(identity_for(private_key)), limiter_(rate_limiter_for(identity_->pub)) {}

InitiationResponder::InitiationResponder(const Key& private_key, std::shared_ptr<RateLimiter> limiter)
    : identity_(identity_for(private_key)), limiter_(std::move(limiter)) {}

// Goes from cheap to costly: parse, then the limiter, then the key work of begin_initiation, which
// runs only for datagrams the limiter lets through. Test `start` first: when it is set, `refused`
// still holds its default value, which reads as Refused.
InitiationResponder::Outcome InitiationResponder::begin(ByteView d, const std::optional<SourceIp>& src) {
  Outcome out;
  auto parsed = parse_message(d);
  // Stays in place for a datagram that parses but is no initiation: a handshake response, for
  // example, takes neither branch and is refused with this error.
  WgError err = WgError::WrongPacketType;
  if (auto* e = std::get_if<WgError>(&parsed)) {
    err = *e;
  } else if (std::get<MessageHeader>(parsed).type == MsgType::Initiation) {
    limiter_->reset_count_if_due();
    auto v = limiter_->verify(d, src);
    if (auto* c = std::get_if<RateLimiter::SendCookie>(&v)) {
      out.refused = {DecapKind::SendToNetwork, std::move(c->reply)};
      return out;
    }
    if (auto* refused = std::get_if<WgError>(&v)) {
      err = *refused;
    } else {
      auto begun = begin_initiation(*identity_, d);
      if (auto* s = std::get_if<InitiationStart>(&begun)) {
        out.start = std::move(*s);
        return out;
      }
      err = std::get<WgError>(begun);
    }
  }
  out.refused = to_decapsulated(SessionResult::err(err), d);
  return out;
}

Decapsulated session_accept_initiation(Session& s, InitiationStart& start) {
  return to_decapsulated(s.accept_initiation(start), ByteView());
}

}  // namespace torvane::quenlet::wg
