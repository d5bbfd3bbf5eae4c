/*
 * Runs the handshakes, key rotation and transport encryption of one peer. A handshake this side
 * began puts its keypair straight into current_; one it answered waits in next_ until a datagram
 * opened with it shows that the peer has the keys. Senders take a keypair and counter under mu_
 * and encrypt after releasing it; receivers check the replay window, decrypt without a lock, then
 * enter the counter. Methods ending in _locked need mu_ held by the caller. update_timers has to
 * be called regularly, because want_handshake_ and want_keepalive_ are acted on only there.
 */
#include "quenlet/src/wireguard/session.h"

#include <cstring>

namespace torvane::quenlet::wg {

namespace {

uint16_t load_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Gives 0 to 333 ms, added to the retry delay so that two peers who start together do not keep
// colliding.
std::chrono::milliseconds random_jitter() { return std::chrono::milliseconds(random_u32() % 334); }

// Cuts a decrypted packet to the length its IP header gives. False for anything but a whole
// IPv4 or IPv6 packet.
bool trim_to_ip_length(Bytes& p) {
  // The IPv4 length field counts the header too, so anything under 20 is malformed. Bytes beyond
  // the total are padding added before encryption.
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t total = load_be16(p.data() + 2);
    if (total < 20 || total > p.size()) return false;
    p.resize(total);
    return true;
  }
  // The IPv6 length field leaves out the fixed 40-byte header: a field of 20 means 60 bytes, so a
  // 64-byte plaintext loses 4 bytes of padding.
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    size_t total = 40 + size_t(load_be16(p.data() + 4));
    if (total > p.size()) return false;
    p.resize(total);
    return true;
  }
  return false;
}

}  // namespace

// peer_ is computed from *local_, so local_ has to stay declared before it. Only the low 24 bits
// of the index are kept, because next_local_index shifts them up by 8.
Session::Session(std::shared_ptr<const StaticIdentity> local, const Key& peer_public, uint32_t index,
                 std::shared_ptr<RateLimiter> limiter, Options opts)
    : local_(std::move(local)),
      peer_(*local_, peer_public),
      index_(index & 0xFFFFFF),
      limiter_(std::move(limiter)),
      persistent_keepalive_(opts.persistent_keepalive),
      clock_(opts.clock ? opts.clock : &system_clock_source()) {
  // A random start makes it unlikely that a session rebuilt with the same index begins with a
  // local index its predecessor just used.
  index_turn_ = uint8_t(random_u32());
}

Session::~Session() { wipe(cookie_, sizeof cookie_); }

// Sets jitter_ as well, so a handshake already in flight follows the new value; fixed_jitter_
// keeps later initiations from drawing a random one.
void Session::set_rekey_jitter(std::chrono::milliseconds j) {
  std::lock_guard lk(mu_);
  fixed_jitter_ = j;
  jitter_ = j;
}

// Needs mu_ held. With index_ 5 and the turn at 255 it gives 0x5FF, then wraps to 0x500, so the
// session's upper bits never change.
uint32_t Session::next_local_index() { return (index_ << 8) | index_turn_++; }

bool Session::usable_for_sending(const Keypair& kp, Instant t) const {
  return t - kp.created < kRejectAfterTime && kp.send_counter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

// mac1 covers the bytes before it and mac2 covers mac1 too, so mac1 must be written first, and no
// byte before it may change afterwards. mac1 is remembered because a cookie reply can only be
// opened with it. Without a cookie still within its lifetime, mac2 is zero.
void Session::finish_mac(uint8_t* msg, size_t mac1_off, size_t mac2_off, Instant t) {
  mac(msg + mac1_off, ByteView(peer_.mac1_key(), kHashLen), ByteView(msg, mac1_off));
  std::memcpy(last_mac1_, msg + mac1_off, kMacLen);
  have_last_mac1_ = true;
  if (cookie_at_ && t - *cookie_at_ < kCookieLifetime)
    mac(msg + mac2_off, ByteView(cookie_, kMacLen), ByteView(msg, mac2_off));
  else
    std::memset(msg + mac2_off, 0, kMacLen);
}

// Sending anything counts as an answer to received data and cancels the pending keepalive. The
// mark for unanswered data keeps its first time: with data sent at 0, 5 and 10 s and no reply,
// update_timers still starts a handshake at 15 s.
void Session::note_sent_locked(Instant t, bool data) {
  last_sent_ = t;
  data_received_unanswered_.reset();
  if (data && !data_sent_unanswered_) data_sent_unanswered_ = t;
}

// Mirror of note_sent_locked: any authenticated message from the peer ends the wait for an answer,
// and the first data since our last send starts the keepalive delay.
void Session::note_received_locked(Instant t, bool data) {
  last_received_ = t;
  data_sent_unanswered_.reset();
  if (data && !data_received_unanswered_) data_received_unanswered_ = t;
}

// The old current_ stays as previous_ so that datagrams still on their way under it can be opened;
// the older previous_ is let go. For a responder this runs at confirmation, so the handshake time
// is that of the first opened datagram, not of the response.
void Session::install_keypair_locked(KeypairPtr kp, Instant t) {
  previous_ = std::move(current_);
  current_ = std::move(kp);
  last_handshake_ = t;
  last_handshake_wall_ = clock_->wall();
}

Bytes Session::build_initiation_locked(Instant t) {
  InitiatorState st;
  Bytes msg(kInitiationLen);
  if (!create_initiation(*local_, peer_, next_local_index(), tai64n(clock_->wall()), msg.data(), st)) return {};
  finish_mac(msg.data(), kInitMac1, kInitMac2, t);
  // A retry keeps the time of the first attempt; otherwise the 90 s limit in update_timers would
  // never be reached.
  if (!initiation_) initiation_first_at_ = t;
  // Replaces the state of an earlier attempt, so a late response to that one fails with WrongIndex
  // in handle_response.
  initiation_ = std::move(st);
  initiation_message_ = msg;
  initiation_sent_at_ = t;
  jitter_ = fixed_jitter_ ? *fixed_jitter_ : random_jitter();
  note_sent_locked(t, false);
  return msg;
}

Bytes Session::seal_transport(Keypair& kp, uint64_t counter, ByteView packet) {
  Bytes out(sealed_size(packet.size()));
  seal_transport_into(kp, counter, packet, out.data());
  return out;
}

// The counter is the nonce, so a value must never be used twice with one key. `out` needs room for
// sealed_size of packet and tail together.
void Session::seal_transport_into(Keypair& kp, uint64_t counter, ByteView packet, uint8_t* out, ByteView tail) {
  // The packet may already sit at the payload's offset of `out`: the header goes in after it is read.
  if (tail.empty())
    aead_seal(out + kTransportHeaderLen, kp.send.data(), counter, packet, ByteView());
  else
    aead_seal_gather(out + kTransportHeaderLen, kp.send.data(), counter, packet, tail);
  out[0] = msg_byte(MsgType::Transport);
  out[1] = out[2] = out[3] = 0;
  // The receiver field carries the index the peer chose for this keypair, by which it finds its
  // key.
  store_le32(out + kDataReceiver, kp.remote_index);
  store_le64(out + kDataCounter, counter);
  tx_bytes_.fetch_add(sealed_size(packet.size() + tail.size()), std::memory_order_relaxed);
}

size_t Session::sealed_size(size_t packet_len) { return kTransportHeaderLen + packet_len + kAeadTagLen; }

void Session::seal(const SealTicket& t, ByteView packet, uint8_t* out) {
  seal_transport_into(*t.kp, t.counter, packet, out);
}

// With a run that starts at counter 100, packet 3 is sealed with 103. `nth` must stay below the
// count reserved by begin_seal_run, or it takes a counter that belongs to another packet.
void Session::seal_nth(const SealTicket& run, size_t nth, ByteView packet, uint8_t* out, ByteView tail) {
  seal_transport_into(*run.kp, run.counter + nth, packet, out, tail);
}

std::optional<Session::SealTicket> Session::begin_seal_run(size_t count) {
  if (count == 0) return std::nullopt;
  std::lock_guard lk(mu_);
  Instant t = now();
  if (!current_ || !usable_for_sending(*current_, t)) return std::nullopt;
  const uint64_t first = current_->send_counter.load(std::memory_order_relaxed);
  // usable_for_sending has shown that `first` is below the limit, so this subtraction cannot wrap,
  // whereas first + count could.
  if (count > kRejectAfterMessages - first) return std::nullopt;       // the last ones would be refused
  current_->send_counter.fetch_add(count, std::memory_order_relaxed);  // taken only under the lock
  // Judged by the last counter of the run. Only the initiator asks for new keys, which keeps both
  // ends from starting a handshake at the same time.
  if (current_->initiator && (t - current_->created >= kRekeyAfterTime || first + count - 1 >= kRekeyAfterMessages))
    want_handshake_ = true;
  note_sent_locked(t, true);
  return SealTicket{current_, first};
}

std::optional<Bytes> Session::initiation_in_flight() const {
  std::lock_guard lk(mu_);
  if (!initiation_) return std::nullopt;
  return initiation_message_;
}

SessionResult Session::format_handshake_initiation(bool force) {
  std::lock_guard lk(mu_);
  Instant t = now();
  if (!force && initiation_ && t - initiation_sent_at_ < kRekeyTimeout) return SessionResult::done();
  Bytes msg = build_initiation_locked(t);
  if (msg.empty()) return SessionResult::err(WgError::InvalidPacket);
  return SessionResult::network(std::move(msg));
}

SessionResult Session::encapsulate(ByteView packet) {
  SessionResult instead;
  auto t = begin_seal(packet, instead);
  if (!t) return instead;
  return SessionResult::network(seal_transport(*t->kp, t->counter, packet));
}

// Either returns a ticket or fills `instead`, never both. A packet that finds no key is queued,
// and a new initiation goes out unless one was sent within the last 5 s.
std::optional<Session::SealTicket> Session::begin_seal(ByteView packet, SessionResult& instead) {
  KeypairPtr kp;
  uint64_t counter = 0;
  {
    std::lock_guard lk(mu_);
    Instant t = now();
    if (current_ && usable_for_sending(*current_, t)) {
      counter = current_->send_counter.fetch_add(1, std::memory_order_relaxed);
      if (counter < kRejectAfterMessages) kp = current_;
    }
    if (!kp) {
      // A full queue gives up its oldest packet: with 16 waiting, the 17th pushes out the first.
      if (queue_.size() >= kMaxQueuedPackets) queue_.erase(queue_.begin());
      queue_.emplace_back(packet.begin(), packet.end());
      // Mirrors the queue's size so that has_queued can look without taking mu_; every change of
      // queue_ has to update it.
      queued_count_.store(queue_.size(), std::memory_order_relaxed);
      if (!initiation_ || t - initiation_sent_at_ >= kRekeyTimeout) {
        Bytes msg = build_initiation_locked(t);
        instead = msg.empty() ? SessionResult::err(WgError::InvalidPacket) : SessionResult::network(std::move(msg));
        return std::nullopt;
      }
      instead = SessionResult::done();
      return std::nullopt;
    }
    // Asking at 120 s leaves 60 s to finish the new handshake before this key is refused at 180 s.
    if (kp->initiator && (t - kp->created >= kRekeyAfterTime || counter >= kRekeyAfterMessages)) want_handshake_ = true;
    // An empty packet is a keepalive, to which no answer is due, so it does not start the
    // unanswered-data timer.
    note_sent_locked(t, !packet.empty());
  }
  // The ticket shares ownership of the keypair, so sealing can finish even if a rekey drops it
  // from the session meanwhile.
  return SealTicket{std::move(kp), counter};
}

SessionResult Session::decapsulate(ByteView d, const std::optional<SourceIp>& src) {
  auto parsed = parse_message(d);
  if (auto* e = std::get_if<WgError>(&parsed)) return SessionResult::err(*e);
  const auto& h = std::get<MessageHeader>(parsed);
  switch (h.type) {
    case MsgType::Initiation: return handle_initiation(d, src);
    case MsgType::Response: return handle_response(d, h.receiver, src);
    case MsgType::CookieReply: return handle_cookie_reply(d, h.receiver);
    case MsgType::Transport: return handle_transport(d);
  }
  return SessionResult::err(WgError::WrongPacketType);
}

SessionResult Session::handle_initiation(ByteView d, const std::optional<SourceIp>& src) {
  // The limiter comes first, so a datagram it refuses, or answers with a cookie, costs no
  // handshake decryption.
  auto v = limiter_->verify(d, src);
  if (auto* e = std::get_if<WgError>(&v)) return SessionResult::err(*e);
  if (auto* c = std::get_if<RateLimiter::SendCookie>(&v)) return SessionResult::network(std::move(c->reply));
  auto begun = begin_initiation(*local_, d);
  if (auto* e = std::get_if<WgError>(&begun)) return SessionResult::err(*e);
  auto& start = std::get<InitiationStart>(begun);
  // begin_initiation needs only our own key and so succeeds for other senders too; this ties the
  // initiation to the peer of this session.
  if (!ct_equal(start.initiator_static.data(), peer_.pub.data(), kKeyLen)) return SessionResult::err(WgError::WrongKey);
  return accept_initiation(start);
}

SessionResult Session::accept_initiation(InitiationStart& start) {
  std::array<uint8_t, kTai64nLen> ts;
  // Done before taking mu_, so the key work does not hold up threads that are sending or
  // receiving.
  if (auto e = finish_initiation(peer_, start, ts)) return SessionResult::err(*e);
  std::lock_guard lk(mu_);
  Instant t = now();
  // TAI64N is big-endian, so byte order is time order. An equal timestamp is refused as well,
  // which stops a repeated initiation.
  if (std::memcmp(ts.data(), greatest_timestamp_.data(), kTai64nLen) <= 0)
    return SessionResult::err(WgError::WrongTai64nTimestamp);
  if (last_initiation_consumed_ && t - *last_initiation_consumed_ < kInitiationMinInterval)
    return SessionResult::err(WgError::HandshakeFlood);
  Bytes msg(kResponseLen);
  TransportKeys keys;
  uint32_t li = next_local_index();
  if (!create_response(peer_, start, li, msg.data(), keys)) return SessionResult::err(WgError::InvalidPacket);
  // Recorded only once the response exists, so a failure above does not use up the timestamp or
  // the 20 ms interval.
  greatest_timestamp_ = ts;
  last_initiation_consumed_ = t;
  finish_mac(msg.data(), kRespMac1, kRespMac2, t);
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->recv = keys.recv;
  kp->local_index = li;
  kp->remote_index = start.sender;
  kp->created = t;
  kp->initiator = false;
  previous_.reset();
  // Not used for sending yet: current_ carries traffic until note_opened_locked sees a datagram
  // under the new keys. An earlier answer still unconfirmed is replaced.
  next_ = std::move(kp);
  note_received_locked(t, false);
  note_sent_locked(t, false);
  return SessionResult::network(std::move(msg));
}

SessionResult Session::handle_response(ByteView d, uint32_t receiver, const std::optional<SourceIp>& src) {
  KeypairPtr kp;
  Bytes first;
  uint64_t counter = 0;
  {
    std::lock_guard lk(mu_);
    // Both checks precede the limiter, so a response that matches no handshake in flight is
    // dropped cheaply.
    if (!initiation_) return SessionResult::err(WgError::UnexpectedPacket);
    if (initiation_->local_index != receiver) return SessionResult::err(WgError::WrongIndex);
    auto v = limiter_->verify(d, src);
    if (auto* e = std::get_if<WgError>(&v)) return SessionResult::err(*e);
    if (auto* c = std::get_if<RateLimiter::SendCookie>(&v)) return SessionResult::network(std::move(c->reply));
    TransportKeys keys;
    if (auto e = consume_response(*local_, *initiation_, d, keys)) return SessionResult::err(*e);
    Instant t = now();
    auto fresh = std::make_shared<Keypair>();
    fresh->send = keys.send;
    fresh->recv = keys.recv;
    fresh->local_index = initiation_->local_index;
    fresh->remote_index = load_le32(d.data() + kRespSender);
    fresh->created = t;
    fresh->initiator = true;
    if (next_) {
      // An answer of ours still waits for confirmation: keep it receivable as the previous one.
      current_ = std::move(next_);
      next_.reset();
    }
    install_keypair_locked(fresh, t);
    // A second copy of the same response now finds no handshake and gets UnexpectedPacket.
    initiation_.reset();
    want_handshake_ = false;
    note_received_locked(t, false);
    if (queue_.empty()) {
      want_keepalive_ = true;  // confirms the keys to the responder at the next timer run
      return SessionResult::done();
    }
    // Only one datagram can be returned, so the first waiting packet goes out and confirms the
    // keys to the responder; take_queued sends the rest.
    first = std::move(queue_.front());
    queue_.erase(queue_.begin());
    queued_count_.store(queue_.size(), std::memory_order_relaxed);
    kp = current_;
    counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    note_sent_locked(t, !first.empty());
  }
  return SessionResult::network(seal_transport(*kp, counter, first));
}

SessionResult Session::handle_cookie_reply(ByteView d, uint32_t receiver) {
  std::lock_guard lk(mu_);
  bool known = (initiation_ && initiation_->local_index == receiver);
  // Responses carry macs too, so a cookie reply may name the index of a keypair we answered with,
  // not just that of an initiation.
  for (const auto* kp : {&next_, &current_, &previous_})
    if (*kp && (*kp)->local_index == receiver) known = true;
  if (!known) {
    bool any = initiation_ || next_ || current_ || previous_;
    return SessionResult::err(any ? WgError::WrongIndex : WgError::UnexpectedPacket);
  }
  if (!have_last_mac1_) return SessionResult::err(WgError::UnexpectedPacket);
  uint8_t cookie[kMacLen];
  // last_mac1_ is the additional data, so a reply to anything but our latest handshake message
  // fails. Opening into a local buffer leaves the stored cookie intact on failure.
  if (!xaead_open(cookie, peer_.cookie_key(), d.data() + kCookieNonce, d.subspan(kCookieBody, kMacLen + kAeadTagLen),
                  ByteView(last_mac1_, kMacLen)))
    return SessionResult::err(WgError::InvalidAeadTag);
  std::memcpy(cookie_, cookie, kMacLen);
  wipe(cookie, sizeof cookie);
  // Nothing is resent here; the next handshake message built within the lifetime carries the
  // cookie in mac2.
  cookie_at_ = now();
  return SessionResult::done();
}

SessionResult Session::handle_transport(ByteView d) {
  SessionResult instead;
  auto t = begin_open(d, instead);
  if (!t) return instead;
  // Cannot wrap: begin_open has refused anything shorter than kTransportMinLen.
  Bytes plain(d.size() - kTransportMinLen);
  if (!open(*t, d, plain.data())) return SessionResult::err(WgError::InvalidAeadTag);
  return finish_open(*t, d.size(), std::move(plain));
}

std::optional<Session::OpenTicket> Session::begin_open(ByteView d, SessionResult& instead, const OpenTicket* before) {
  if (d.size() < kTransportMinLen || !is_msg(d[0], MsgType::Transport)) {
    instead = SessionResult::err(WgError::InvalidPacket);
    return std::nullopt;
  }
  const uint32_t receiver = load_le32(d.data() + kDataReceiver);
  const uint64_t counter = load_le64(d.data() + kDataCounter);
  OpenTicket t;
  t.counter = counter;
  if (before && before->kp && before->kp->local_index == receiver) {
    t.kp = before->kp;  // checked for age at `at` already
    t.at = before->at;
  } else {
    std::lock_guard lk(mu_);
    // next_ is searched too, because the first datagram under it is what confirms those keys.
    for (const auto* k : {&current_, &previous_, &next_})
      if (*k && (*k)->local_index == receiver) t.kp = *k;
    if (!t.kp) {
      instead = SessionResult::err((current_ || previous_ || next_) ? WgError::WrongIndex : WgError::NoCurrentSession);
      return std::nullopt;
    }
    t.at = now();
    if (t.at - t.kp->created >= kRejectAfterTime) {
      instead = SessionResult::err(WgError::ConnectionExpired);
      return std::nullopt;
    }
  }
  if (counter >= kRejectAfterMessages) {
    instead = SessionResult::err(WgError::InvalidCounter);
    return std::nullopt;
  }
  {
    std::lock_guard rl(t.kp->replay_mu);
    // Drops repeats before the cost of decryption but records nothing: the tag is still unchecked,
    // and a forged datagram could otherwise use up the counter of a real one.
    if (!t.kp->replay.check(counter)) {
      instead = SessionResult::err(WgError::DuplicateCounter);
      return std::nullopt;
    }
  }
  return t;
}

bool Session::open(const OpenTicket& t, ByteView d, uint8_t* plain) {
  return aead_open(plain, t.kp->recv.data(), t.counter, d.subspan(kTransportHeaderLen), ByteView());
}

void Session::note_opened_locked(const OpenTicket& tk, bool data) {
  const KeypairPtr& kp = tk.kp;
  const Instant t = tk.at;
  // The peer has proved that it holds the new keys, so they become current. `kp` refers to the
  // ticket's own pointer and stays valid after next_ is reset.
  if (kp == next_) {
    next_.reset();
    install_keypair_locked(kp, t);
  }
  note_received_locked(t, data);
  // 180 - 10 - 5 gives 165 s: an initiator still receiving under a key that old asks for a new one
  // while 15 s remain.
  if (kp == current_ && kp->initiator && t - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    want_handshake_ = true;
}

namespace {

SessionResult opened_result(Bytes& plain) {
  // An empty plaintext is a keepalive: it has already reset the timers, and there is nothing to
  // hand to the tunnel.
  if (plain.empty()) return SessionResult::done();
  if (!trim_to_ip_length(plain)) return SessionResult::err(WgError::InvalidPacket);
  return SessionResult::tunnel(std::move(plain));
}

}  // namespace

SessionResult Session::finish_open(const OpenTicket& tk, size_t datagram_len, Bytes plain) {
  {
    std::lock_guard rl(tk.kp->replay_mu);
    // Two threads may both have passed begin_open with the same counter; update lets just one of
    // them in. replay_mu is released before mu_ is taken, and the two are never held together, so
    // they need no lock order.
    if (!tk.kp->replay.update(tk.counter)) return SessionResult::err(WgError::DuplicateCounter);
  }
  rx_bytes_.fetch_add(datagram_len, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu_);
    note_opened_locked(tk, !plain.empty());
  }
  return opened_result(plain);
}

void Session::finish_open_run(std::span<Opened> run, std::vector<SessionResult>& results) {
  results.clear();
  results.resize(run.size());
  // The replay windows first, one hold per keypair; `accepted` marks the datagrams let in.
  thread_local std::vector<uint8_t> accepted;
  accepted.assign(run.size(), 0);
  uint64_t bytes = 0;
  // The inner loop moves `i`, and at least once, since the first datagram has the keypair just
  // locked. Keypairs in the order A, A, B, A take three holds.
  for (size_t i = 0; i < run.size();) {
    Keypair& kp = *run[i].ticket->kp;
    std::lock_guard rl(kp.replay_mu);
    for (; i < run.size() && run[i].ticket->kp.get() == &kp; ++i) {
      if (!run[i].opened) {
        results[i] = SessionResult::err(WgError::InvalidAeadTag);
      } else if (!kp.replay.update(run[i].ticket->counter)) {
        results[i] = SessionResult::err(WgError::DuplicateCounter);
      } else {
        accepted[i] = 1;
        bytes += run[i].datagram_len;
      }
    }
  }
  if (bytes) rx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu_);
    // Refused datagrams must not touch keys or timers. This also has to precede the loop below,
    // which moves the plaintext out and would leave it looking like a keepalive.
    for (size_t i = 0; i < run.size(); ++i)
      if (accepted[i]) note_opened_locked(*run[i].ticket, !run[i].plain.empty());
  }
  for (size_t i = 0; i < run.size(); ++i)
    if (accepted[i]) results[i] = opened_result(run[i].plain);
}

// The order matters as one call returns at most one datagram: expired keys go first, then a retry,
// then a new handshake, and a keepalive only if none of these was due.
SessionResult Session::update_timers() {
  KeypairPtr kp;
  uint64_t counter = 0;
  {
    std::lock_guard lk(mu_);
    Instant t = now();
    // Nine minutes after the last handshake all keys are long past use, so they and the waiting
    // packets are dropped.
    if (last_handshake_ && t - *last_handshake_ >= 3 * kRejectAfterTime && (current_ || previous_ || next_)) {
      previous_.reset();
      current_.reset();
      next_.reset();
      queue_.clear();
      queued_count_.store(0, std::memory_order_relaxed);
    }
    if (initiation_ && t - initiation_sent_at_ >= kRekeyTimeout + jitter_) {
      if (t - initiation_first_at_ >= kRekeyAttemptTime) {
        initiation_.reset();  // give up until something wants the peer again
        want_handshake_ = false;
        queue_.clear();
        queued_count_.store(0, std::memory_order_relaxed);
        return SessionResult::done();
      }
      // A retry is built afresh rather than sent again, because the peer refuses a timestamp it
      // has already accepted.
      Bytes msg = build_initiation_locked(t);
      return msg.empty() ? SessionResult::done() : SessionResult::network(std::move(msg));
    }
    bool unanswered = data_sent_unanswered_ && t - *data_sent_unanswered_ >= kKeepaliveTimeout + kRekeyTimeout;
    if (!initiation_ && (want_handshake_ || unanswered)) {
      want_handshake_ = false;
      // Without this the same old mark would start another series as soon as this one is given up.
      data_sent_unanswered_.reset();
      Bytes msg = build_initiation_locked(t);
      return msg.empty() ? SessionResult::done() : SessionResult::network(std::move(msg));
    }
    if (!current_ || !usable_for_sending(*current_, t)) return SessionResult::done();
    // Due for one of three reasons: to confirm new keys, to answer data received 10 s ago with
    // nothing sent since, or because nothing was sent for the persistent interval.
    bool keepalive = want_keepalive_ ||
                     (data_received_unanswered_ && t - *data_received_unanswered_ >= kKeepaliveTimeout) ||
                     (persistent_keepalive_ && (!last_sent_ || t - *last_sent_ >= *persistent_keepalive_));
    if (!keepalive) return SessionResult::done();
    want_keepalive_ = false;
    kp = current_;
    counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (kp->initiator && t - kp->created >= kRekeyAfterTime) want_handshake_ = true;
    note_sent_locked(t, false);
  }
  return SessionResult::network(seal_transport(*kp, counter, ByteView()));
}

// Counters are taken in queue order under one hold and the sealing follows outside it. Without a
// usable key the queue is left as it is.
std::vector<Bytes> Session::take_queued() {
  std::vector<std::pair<uint64_t, Bytes>> work;
  KeypairPtr kp;
  {
    std::lock_guard lk(mu_);
    Instant t = now();
    if (queue_.empty() || !current_ || !usable_for_sending(*current_, t)) return {};
    kp = current_;
    for (auto& p : queue_) {
      note_sent_locked(t, !p.empty());
      work.emplace_back(kp->send_counter.fetch_add(1, std::memory_order_relaxed), std::move(p));
    }
    queue_.clear();
    queued_count_.store(0, std::memory_order_relaxed);
  }
  std::vector<Bytes> out;
  out.reserve(work.size());
  for (auto& [c, p] : work) out.push_back(seal_transport(*kp, c, p));
  return out;
}

std::optional<Instant> Session::last_handshake() const {
  std::lock_guard lk(mu_);
  return last_handshake_;
}

std::optional<WallTime> Session::last_handshake_wall() const {
  std::lock_guard lk(mu_);
  return last_handshake_wall_;
}

// Looks at current_ alone, so after a first handshake answered by this side it stays false until
// the peer's first transport datagram is opened.
bool Session::has_current_keypair() const {
  std::lock_guard lk(mu_);
  return current_ && usable_for_sending(*current_, now());
}

}  // namespace torvane::quenlet::wg
