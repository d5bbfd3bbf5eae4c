// The session wrapper the data plane uses: fixed parameters, the shared rate limiters, the
// result kinds, which engine errors are printed, and the device-wide initiation responder.
#include <gtest/gtest.h>

#include "quenlet/src/wireguard/session_manager.h"
#include "quenlet/tests/support/packet_builder.h"
#include "quenlet/tests/support/session_pair.h"

namespace torvane::quenlet::wg {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using quenlet::testing::fresh_key;
using quenlet::testing::public_of;
using Peers = quenlet::testing::SessionPair;

const std::optional<SourceIp> kSrc = SourceIp::v4((const uint8_t[]){198, 18, 7, 1});


TEST(SessionManager, SessionsOfOneKeyShareOneLimiterForGood) {
  Key k = fresh_key(), peer = public_of(fresh_key());
  size_t before = rate_limiter_count();
  auto s1 = session_new(k, peer, 1);
  auto s2 = session_new(k, peer, 2);  // a second tunnel with the same key
  EXPECT_EQ(rate_limiter_count(), before + 1);
  EXPECT_EQ(&s1->limiter(), &s2->limiter());
  s1.reset();
  s2.reset();
  auto s3 = session_new(k, peer, 3);
  EXPECT_EQ(rate_limiter_count(), before + 1);
  auto other = session_new(fresh_key(), peer, 4);
  EXPECT_EQ(rate_limiter_count(), before + 2);
  EXPECT_NE(&s3->limiter(), &other->limiter());
}

TEST(SessionManager, ResultKindsAndPrintedLines) {
  Peers p;
  // A handshake initiation from the peer: the response to send back, silently.
  CaptureStderr();
  auto init = session_handshake_initiation(*p.a);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)[0], 1);
  EXPECT_FALSE(session_handshake_initiation(*p.a));  // not forced: nothing within the rekey timeout
  auto resp = session_decapsulate(*p.b, *init, kSrc);
  EXPECT_EQ(resp.kind, DecapKind::SendToNetwork);
  EXPECT_EQ(resp.data[0], 2);
  EXPECT_EQ(session_decapsulate(*p.a, resp.data, kSrc).kind, DecapKind::Done);
  auto pkt = testing::ipv4_packet("100.64.0.1", "100.64.0.2", {.proto = 17});
  auto enc = session_encapsulate(*p.a, pkt);
  ASSERT_TRUE(enc);
  auto dec = session_decapsulate(*p.b, *enc, kSrc);
  EXPECT_EQ(dec.kind, DecapKind::WriteToAdapter);
  EXPECT_EQ(dec.data, pkt);
  // The same transport message offered to another peer's session: refused without a line.
  Peers q(12, 22);
  q.connect();
  EXPECT_EQ(session_decapsulate(*q.b, *enc, kSrc).kind, DecapKind::Refused);
  // An initiation to this device from another peer's key: the wrong session, silently.
  auto third = session_new(fresh_key(), public_of(p.pb), 11);
  EXPECT_EQ(session_decapsulate(*p.b, *session_handshake_initiation(*third), kSrc).kind, DecapKind::Refused);
  EXPECT_EQ(GetCapturedStderr(), "");

  // An initiation whose mac1 does not verify: refused, with one line.
  auto bad = *init;
  bad[kInitMac1] ^= 1;
  CaptureStderr();
  EXPECT_EQ(session_decapsulate(*p.b, bad, kSrc).kind, DecapKind::Refused);
  EXPECT_EQ(GetCapturedStderr(), "session_manager: failed to process incoming packet: InvalidMac\n");
}

TEST(SessionManager, CookieReplyFromThePeerIsDoneAfterCookie) {
  Key pa = fresh_key(), pb = fresh_key();
  auto a = session_new(pa, public_of(pb), 30);
  RateLimiter loaded(public_of(pb), 0);
  auto init = session_handshake_initiation(*a);
  auto reply = loaded.make_cookie_reply(*init, *kSrc);
  auto r = session_decapsulate(*a, reply, kSrc);
  EXPECT_EQ(r.kind, DecapKind::DoneAfterCookie);
  EXPECT_TRUE(r.data.empty());
}

TEST(SessionManager, ResponderDecryptsTheStaticKeyOnceForAnyPeer) {
  Key me = fresh_key(), k1 = fresh_key(), k2 = fresh_key(), stranger = fresh_key();
  InitiationResponder responder(me);
  EXPECT_EQ(responder.public_key(), public_of(me));
  auto s1 = session_new(me, public_of(k1), 41);
  auto s2 = session_new(me, public_of(k2), 42);
  auto from2 = session_new(k2, public_of(me), 7);
  auto from_stranger = session_new(stranger, public_of(me), 8);

  auto init = session_handshake_initiation(*from2);
  auto out = responder.begin(*init, kSrc);
  ASSERT_TRUE(out.start);
  EXPECT_EQ(out.start->initiator_static, public_of(k2));  // names the peer: no need to try s1
  auto resp = session_accept_initiation(*s2, *out.start);
  ASSERT_EQ(resp.kind, DecapKind::SendToNetwork);
  EXPECT_EQ(session_decapsulate(*from2, resp.data, kSrc).kind, DecapKind::Done);
  (void)s1;

  // An unknown initiator is found out by its key; the data plane then drops it.
  auto out2 = responder.begin(*session_handshake_initiation(*from_stranger), kSrc);
  ASSERT_TRUE(out2.start);
  EXPECT_EQ(out2.start->initiator_static, public_of(stranger));

  // Transport messages and damaged initiations do not get that far.
  CaptureStderr();
  auto bad = *session_handshake_initiation(*session_new(k1, public_of(me), 9));
  bad[kInitMac1 + 3] ^= 0x40;
  auto out3 = responder.begin(bad, kSrc);
  EXPECT_FALSE(out3.start);
  EXPECT_EQ(out3.refused.kind, DecapKind::Refused);
  EXPECT_EQ(GetCapturedStderr(), "session_manager: failed to process incoming packet: InvalidMac\n");
}

TEST(SessionManager, EncapsulateWithoutKeySendsTheInitiationInstead) {
  Peers p;
  auto first = session_encapsulate(*p.a, testing::ipv4_packet("100.64.0.1", "100.64.0.2"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 1);
  EXPECT_EQ(first->size(), kInitiationLen);
  EXPECT_FALSE(session_encapsulate(*p.a, testing::ipv4_packet("100.64.0.1", "100.64.0.2")));  // queued
  EXPECT_FALSE(session_update_timers(*p.b));  // nothing to do for a session without keys
}

}  // namespace
}  // namespace torvane::quenlet::wg
