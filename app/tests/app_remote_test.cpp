// The coordination client against standins/coord over HTTPS with a test CA (real data, scripted
// shapes, statuses, type errors and delays), and the native core library through its worker:
// a real registration, relay-serving signatures, the loopback sign-in, the time limits.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QUrl>
#include <chrono>
#include <cstring>
#include <fstream>

#include "common/testing/checkout.h"
#include "app/core/app_error.h"
#include "app/core/coordinator_client.h"
#include "app/core/ffi/native_texts.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The trailing slash matters: the tests append a bare library file name to this path.
const QString kLibDir = QString::fromStdString(torvane::testkit::binary_dir() + "/quenlet/ffi/");

// Each test gets its own coordinator process state and its own client, so ids and reset counts
// start afresh: the first device a test adds has virtual id 1, and resetCount() starts at 0. The
// client speaks HTTPS to the address of standin_ and accepts it through the test CA file.
class Coord : public ::testing::Test {
 protected:
  Coord() {
    CoordinatorSettings st;
    st.baseUrl = standin_.baseUrl();
    st.caFile = standin_.caFile();
    // Two waits mean three tries of the provider list. ScriptedShapesAndStatuses counts on this:
    // two scripted failures are survived, three use up the tries. The short waits keep those
    // retries from slowing the test.
    st.providerRetryWaitsMs = {50, 50};
    client_ = std::make_unique<CoordinatorClient>(st);
  }
  // Scripts the next `times` answers of a route.
  void script(const std::string& path, int status, const std::string& body, int delayMs = 0, int times = 1,
              const std::string& method = "") {
    // The body travels as hex because the control message is JSON, which cannot carry raw bytes
    // such as the lone 0xff of the bad UTF-8 case. The loop variable is unsigned so that the shift
    // gives a valid index: 0xff becomes "ff", while a negative char would index before the digit
    // table.
    std::string hex;
    for (unsigned char ch : body) {
      static const char* d = "0123456789abcdef";
      hex += d[ch >> 4];
      hex += d[ch & 15];
    }
    json j = {{"path", path}, {"status", status}, {"body_hex", hex}, {"delay_ms", delayMs}, {"times", times}};
    // A method is named where one route serves several, as /v1/presence does with GET and POST, so
    // that the scripted answer is not spent on the other kind of call.
    if (!method.empty()) j["method"] = method;
    standin_.control("/test/script", j);
  }
  json device(json args) { return standin_.control("/test/device", args); }
  // Taking the requests also empties the record, so this returns the newest one and drops those
  // before it. With nothing recorded it returns a null JSON value. Later checks that no request
  // was made depend on this draining.
  json lastRequest() {
    json r = standin_.takeRequests();
    return r.empty() ? json() : r.back();
  }

  // Declared before client_ on purpose: the client needs its address, and members are destroyed in
  // reverse order, so the client is gone before the server it talks to.
  CoordStandin standin_;
  std::unique_ptr<CoordinatorClient> client_;
};

}  // namespace

TEST_F(Coord, DevicesSharesAndAllowlist) {
  // keyA is in upper case so that the allowlist check below can show that device keys come out in
  // lower case.
  const std::string keyA(64, 'A'), keyB = "bb" + std::string(62, '1'), keyC = "cc" + std::string(62, '2');
  json a = device({{"device_name", "alpha"},
                   {"wg_public_key", keyA},
                   {"relay_role", 1},
                   {"os_info", "Linux"},
                   {"candidates",
                    {{{"addr_type", 0}, {"port", 51820}, {"addr", {198, 18, 0, 2}}},
                     {{"addr_type", 1}, {"port", 1}, {"addr", {1, 2}}}}}});
  const int64_t acct = a["account_id"];
  device({{"account_id", acct}, {"device_name", "beta"}, {"wg_public_key", std::string(64, '0')}});
  json c = device({{"device_name", "guest"}, {"wg_public_key", keyC}, {"email", "guest@example.test"}});
  // The grant is made from the owner's device to the guest's account. It shows up on both sides:
  // as a share and a cross-mesh peer in the owner's list, and as a shared device in the guest's.
  standin_.control("/test/share",
                   {{"owner_vid", a["virtual_id"]}, {"grantee_account_id", c["account_id"]}, {"capabilities", 9}});

  auto devices = runTask(client_->fetchDevices(acct));
  ASSERT_TRUE(devices);
  // Only the account's own two devices are listed here. The guest's device does not become an
  // entry of its own but appears inside alpha as a cross-mesh peer.
  ASSERT_EQ(devices->size(), 2u);
  const RemoteDevice& d = (*devices)[0];
  EXPECT_EQ(d.virtualId, 1u);
  EXPECT_EQ(s(d.deviceName), "alpha");
  EXPECT_EQ(s(d.endpoints.join(",")), "198.18.0.2:51820");
  EXPECT_EQ(s(d.ipv4), "100.64.0.1");
  EXPECT_TRUE(d.canBeExitNode());
  EXPECT_FALSE(d.sharedFromAccount);
  ASSERT_EQ(d.shares.size(), 1u);
  // The address this device uses toward the guest: the grant's and the cross-mesh source alike.
  EXPECT_EQ(s(d.shares[0].addr), "100.96.0.1");
  EXPECT_TRUE(d.shares[0].ai());
  EXPECT_EQ(s(d.shares[0].granteeEmail), "guest@example.test");
  ASSERT_EQ(d.crossMeshPeers.size(), 1u);
  EXPECT_EQ(s(d.crossMeshPeers[0].mySourceIpv4), "100.96.0.1");
  EXPECT_EQ(s(d.crossMeshPeers[0].peerIpv4), "100.96.0.2");
  EXPECT_EQ(s(d.crossMeshPeers[0].origin), "share");
  const json req = lastRequest();
  EXPECT_EQ(req["query"], "account_id=" + std::to_string(acct));
  EXPECT_TRUE(req["authorization"].is_null());

  // The grant pairs alpha's lower-cased key with the guest's key. The text is compared exactly, so
  // the order of the fields counts too: "own" stands before "grants", which a plain nlohmann::json
  // object would sort the other way round.
  EXPECT_EQ(relayAllowlistFromDevices(*devices).dump(), R"({"own":[")" + std::string(64, 'a') +
                                                            R"("],"grants":[{"device_key":")" + std::string(64, 'a') +
                                                            R"(","peer_keys":[")" + keyC + R"("]}]})");
  EXPECT_EQ(relayAllowlistFromDevices({}).dump(), R"({"own":[],"grants":[]})");

  // The guest sees the shared device as another account's.
  auto guest = runTask(client_->fetchDevices(c["account_id"]));
  ASSERT_TRUE(guest);
  ASSERT_EQ(guest->size(), 2u);
  // The guest's own device comes first and the shared one second. Its capabilities are the 9 given
  // in the grant, and reachViaRoom() stays false because access came from a direct share; the
  // membership test shows the true case after a room invite.
  EXPECT_EQ((*guest)[1].sharedFromAccount.value_or(0), acct);
  EXPECT_EQ((*guest)[1].sharedCapabilities, 9);
  EXPECT_FALSE((*guest)[1].reachViaRoom());

  // Reports: exact bodies and headers.
  EXPECT_TRUE(runTask(client_->updateDeviceMetadata("alpha2", "Linux Debian", 1)));
  json r = lastRequest();
  EXPECT_EQ(r["method"], "PATCH");
  EXPECT_EQ(r["content_type"], "application/json; charset=utf-8");
  // Bodies are compared as whole strings, so field order, spacing and the absence of extra fields
  // are all part of the check.
  EXPECT_EQ(r["body"], R"({"virtual_id":1,"device_name":"alpha2","os_info":"Linux Debian"})");
  EXPECT_TRUE(runTask(client_->reportPresence(false, 1)));
  // When the device is not serving, the ai_host_serving field is left out altogether instead of
  // being sent as false. Compare the body for true just below.
  EXPECT_EQ(lastRequest()["body"], R"({"virtual_id":1})");
  EXPECT_TRUE(runTask(client_->reportPresence(true, 1)));
  r = lastRequest();
  EXPECT_EQ(r["body"], R"({"virtual_id":1,"ai_host_serving":true})");
  EXPECT_EQ(r["content_type"], "application/json");
  EXPECT_FALSE(runTask(client_->reportPresence(false, 999)));  // 404: false, no reset
  EXPECT_EQ(client_->resetCount(), 0);
  // Both the third and the last argument are 1 here, so they are easy to mix up: the third is the
  // counter, the last the virtual id. The report is refused, but the request still goes out and
  // its body can be checked.
  EXPECT_FALSE(runTask(client_->reportRelayServing(acct, "fp", 1, 443, "ab", "sig", 1)));
  EXPECT_EQ(
      lastRequest()["body"],
      R"({"account_id":)" + std::to_string(acct) +
          R"(,"virtual_id":1,"cert_fp":"fp","external_port":443,"identity_public_key":"ab","counter":1,"signature":"sig"})");
}

TEST_F(Coord, ScriptedShapesAndStatuses) {
  // One row is one scripted answer of /v1/devices. A field of the wrong type in a single device
  // rejects the whole answer and resets the client, whereas an absent "devices" key reads as an
  // empty list. A 500 fails even though its body is well formed.
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* devices;  // "none" or the count
    int resets;
  } cases[] = {
      {"empty list", 200, R"({"devices":[]})", "0", 0},
      {"no key", 200, "{}", "0", 0},
      {"status 500", 500, R"({"devices":[]})", "none", 1},
      {"status 404", 404, "", "none", 1},
      {"malformed JSON", 200, R"({"devices":[)", "none", 1},
      {"top-level list", 200, "[]", "none", 1},
      {"no virtual_id", 200, R"({"devices":[{"device_name":"x"}]})", "none", 1},
      {"float virtual_id", 200, R"({"devices":[{"virtual_id":1.5}]})", "none", 1},
      {"text relay_role", 200, R"({"devices":[{"virtual_id":1,"relay_role":"1"}]})", "none", 1},
      {"cross peer without peer_ipv4", 200,
       R"({"devices":[{"virtual_id":1,"cross_mesh_peers":[{"my_source_ipv4":1,"virtual_id":2}]}]})", "none", 1},
      {"candidate addr not ints", 200, R"({"devices":[{"virtual_id":1,"candidates":[{"addr":["1"]}]}]})", "none", 1},
      {"short addr skipped", 200,
       R"({"devices":[{"virtual_id":1,"candidates":[{"addr":[1,2,3],"port":5}],"ai_host":"true","last_seen_ago_secs":3.9,
           "shared_capabilities":8.7,"shares":[{"capabilities":1}]}]})",
       "1", 0},
      {"bad UTF-8", 200, "{\"devices\":[{\"virtual_id\":1,\"device_name\":\"\xff\"}]}", "none", 1},
  };
  // A running total, because resetCount() never goes back between the rows. It stays 0 for the
  // first two, reaches 9 after "candidate addr not ints", is still 9 after the short address and
  // ends at 10.
  int resets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("/v1/devices", c.status, c.body);
    auto got = runTask(client_->fetchDevices(5));
    EXPECT_EQ(got ? std::to_string(got->size()) : "none", c.devices);
    resets += c.resets;
    EXPECT_EQ(client_->resetCount(), resets);
    // This row holds the values that are tolerated, not refused: three address bytes give no
    // endpoint, the text "true" is not a true flag, 3.9 and 8.7 are cut to 3 and 8, and a share
    // without an address reads as 0.0.0.0.
    if (got && !got->empty() && std::string(c.name) == "short addr skipped") {
      const RemoteDevice& d = (*got)[0];
      EXPECT_TRUE(d.endpoints.isEmpty());
      EXPECT_FALSE(d.aiHost);
      EXPECT_EQ(d.lastSeenAgoSecs.value_or(-1), 3);
      EXPECT_EQ(d.sharedCapabilities, 8);
      EXPECT_EQ(s(d.shares[0].addr), "0.0.0.0");
    }
  }
  // After every reset the client carries on with a fresh connection.
  EXPECT_TRUE(runTask(client_->fetchDevices(5)));

  struct Pool {
    int status;
    const char* body;
    const char* want;
  } pools[] = {
      {200,
       R"({"relays":[{"address":"1.2.3.4:443","transport_mode":1,"cert_fp":"ab"},5,{"address":""},{"address":"5.6.7.8:9"}]})",
       "1.2.3.4:443/1/ab,5.6.7.8:9/0/"},
      {200, R"({"relays":[{"address":"1.2.3.4:443","transport_mode":"1"}]})", ""},
      {200, "{}", ""},
      {503, "x", ""},
  };
  for (const Pool& p : pools) {
    script("/v1/relay-pool", p.status, p.body);
    QStringList got;
    for (const RelayCandidate& c : runTask(client_->fetchRelayPool(5, 7)))
      got << c.address + "/" + QString::number(c.transportMode) + "/" + c.certFp;
    EXPECT_EQ(s(got.join(",")), p.want) << p.body;
  }
  EXPECT_EQ(lastRequest()["query"], "account_id=5&self=7");
  const RelayCandidate rc{"1.2.3.4:443", 1, "ab"};
  EXPECT_EQ(rc.toJson().dump(), R"({"address":"1.2.3.4:443","transport_mode":1,"cert_fp":"ab"})");

  OidcConfig oidc = runTask(client_->fetchOidcConfig());
  EXPECT_EQ(s(oidc.providers.join(",")), "google,microsoft,github,apple");
  EXPECT_EQ(s(oidc.loginBase), s(standin_.baseUrl()));
  EXPECT_FALSE(oidc.error);
  // Two failures use up both waits, and the third try reaches the real answer with its four
  // providers.
  script("/v1/auth/oidc/providers", 500, "down", 0, 2);
  oidc = runTask(client_->fetchOidcConfig());  // the third try succeeds
  EXPECT_EQ(oidc.providers.size(), 4);
  // The bad answer is scripted three times so that no try gets the real list. One entry that is
  // not text spoils the whole list: neither "google" nor the login base is kept, and the error
  // says which field was wrong.
  script("/v1/auth/oidc/providers", 200, R"({"providers":["google",5]})", 0, 3);
  oidc = runTask(client_->fetchOidcConfig());
  EXPECT_TRUE(oidc.providers.isEmpty());
  EXPECT_TRUE(oidc.loginBase.isEmpty());
  ASSERT_TRUE(oidc.error);
  EXPECT_NE(s(*oidc.error).find("providers"), std::string::npos);
  // A body of white space counts as empty and gets its own message instead of a JSON parse error.
  script("/v1/auth/oidc/providers", 200, "  \n", 0, 3);
  EXPECT_EQ(s(runTask(client_->fetchOidcConfig()).error.value_or("")), "empty OIDC providers response");

  // Windows 11 still calls itself "Windows 10" in some places, and its builds start at 22000. So
  // build 22631 is shown as 11, build 19045 stays 10, and a text without a build number is left
  // alone.
  EXPECT_EQ(s(osVersionDisplay("Microsoft Windows 10 Pro Build 22631")), "Microsoft Windows 11 Pro Build 22631");
  EXPECT_EQ(s(osVersionDisplay("Microsoft Windows 10 Pro Build 19045")), "Microsoft Windows 10 Pro Build 19045");
  EXPECT_EQ(s(osVersionDisplay("Windows 10")), "Windows 10");
  EXPECT_TRUE(localOsInfo().startsWith("Linux "));
  // User name, password, query and fragment are all cut before an address is logged, so the
  // sign-in state cannot end up in the log.
  EXPECT_EQ(s(urlForLog(QUrl("https://u:p@h:1/v1/auth/start?state=secret#frag"))), "https://h:1/v1/auth/start");
}

TEST_F(Coord, MembershipPresenceAndAiHost) {
  json owner = device({{"device_name", "host"}});
  const int64_t acct = owner["account_id"], vid = owner["virtual_id"];
  json guest = device({{"device_name", "g"}});
  const int64_t gAcct = guest["account_id"];

  // The first argument is the capabilities. With 0 the field is left out of the body, as the exact
  // comparison shows; the call with 16 further down has it appended after expires_at.
  auto token = runTask(client_->issueRoomInviteToken(0, vid, acct, "room-1"));
  ASSERT_TRUE(token);
  EXPECT_EQ(lastRequest()["body"], R"({"kind":"room_invite_create","shared_virtual_id":)" + std::to_string(vid) +
                                       R"(,"owner_account_id":)" + std::to_string(acct) +
                                       R"(,"room_id":"room-1","single_use":true,"expires_at":0})");
  auto redeemed = runTask(client_->redeemRoomInviteToken(gAcct, *token));
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->sharedVirtualId, vid);
  EXPECT_EQ(s(redeemed->roomId), "room-1");
  EXPECT_EQ(redeemed->ownerAccount, acct);
  EXPECT_FALSE(runTask(client_->redeemRoomInviteToken(gAcct, *token)));  // single use
  auto code = runTask(client_->issueRoomInviteCode(vid, acct, "room-2"));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code.size(), 8);
  EXPECT_GT(code->expiresAt, 0);
  // A revoked code can no longer be redeemed, which is why the next step has to issue a second one
  // for room-2.
  EXPECT_TRUE(runTask(client_->revokeRoomInviteCode(code->code, acct)));
  EXPECT_FALSE(runTask(client_->redeemRoomInviteCode(code->code, gAcct)));
  auto code2 = runTask(client_->issueRoomInviteCode(vid, acct, "room-2"));
  ASSERT_TRUE(runTask(client_->redeemRoomInviteCode(code2->code, gAcct)));
  auto joined = runTask(client_->fetchJoinedRooms(gAcct));
  ASSERT_TRUE(joined);
  // One room was joined by token and one by code, and they come back in that order.
  ASSERT_EQ(joined->size(), 2u);
  EXPECT_EQ(s((*joined)[1].roomId), "room-2");
  auto shared = runTask(client_->fetchDevices(gAcct));
  // Both rooms belong to the same host device, yet it is listed once: the guest's own device plus
  // the host make two.
  ASSERT_TRUE(shared && shared->size() == 2);
  EXPECT_TRUE((*shared)[1].reachViaRoom());
  // A blank room id leaves room_id out of the release body.
  EXPECT_TRUE(runTask(client_->releaseRoomInviteGrant(gAcct, vid, "")));
  EXPECT_EQ(lastRequest()["body"], R"({"kind":"room_invite_release","shared_virtual_id":)" + std::to_string(vid) +
                                       R"(,"grantee_account_id":)" + std::to_string(gAcct) + "}");
  // Account 0 is answered locally with no result. The next line proves that nothing was sent,
  // which works only because lastRequest() above has just emptied the record.
  EXPECT_FALSE(runTask(client_->fetchJoinedRooms(0)));
  EXPECT_EQ(standin_.takeRequests(), json::array());

  // Scripted shapes.
  script("/v1/membership", 200, R"({"ok":"true","token":"t"})");
  // The text "true" does not count as ok, so the token beside it is ignored.
  EXPECT_FALSE(runTask(client_->issueRoomInviteToken(16, vid, acct, "r")));
  EXPECT_NE(lastRequest()["body"].get<std::string>().find(R"("expires_at":0,"capabilities":16})"), std::string::npos);
  script("/v1/membership", 200, R"({"ok":true,"code":""})");
  EXPECT_FALSE(runTask(client_->issueRoomInviteCode(vid, acct, "r")));
  script("/v1/membership", 200, R"({"ok":true,"rooms":[{"room_id":"a","shared_virtual_id":3},{"room_id":"",
         "shared_virtual_id":4},{"room_id":"b","shared_virtual_id":0},7,{"room_id":"c","shared_virtual_id":5,
         "owner_account":9.5}]})");
  // Of the five entries two survive: a blank room id, a virtual id of 0 and an entry that is no
  // object are skipped singly. A fractional owner account is cut, 9.5 to 9.
  joined = runTask(client_->fetchJoinedRooms(gAcct));
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->size(), 2u);
  EXPECT_EQ(s((*joined)[1].roomId), "c");
  EXPECT_EQ((*joined)[1].ownerAccount, 9);
  script("/v1/membership", 200, R"({"ok":true})");
  // Here an absent "rooms" key means no answer, unlike the device list, where an absent key means
  // an empty one.
  EXPECT_FALSE(runTask(client_->fetchJoinedRooms(gAcct)));
  script("/v1/membership", 500, R"({"ok":true})");
  EXPECT_FALSE(runTask(client_->revokeRoomInviteCode("1", acct)));
  // None of the refused or odd answers so far has reset the client, not even the 500. On this
  // route the reset comes with a body that cannot be parsed, as the next call shows.
  EXPECT_EQ(client_->resetCount(), 0);
  script("/v1/membership", 200, "not json");
  EXPECT_FALSE(runTask(client_->revokeRoomInviteCode("1", acct)));
  EXPECT_EQ(client_->resetCount(), 1);
  // Clears the record so that the check for no requests below sees the presence calls alone.
  standin_.takeRequests();

  // Room presence: nothing asked for blank rooms, no ids or only zeros; at most 64 distinct ids.
  EXPECT_TRUE(runTask(client_->fetchRoomPresence(acct, "  ", {1})).empty());
  EXPECT_TRUE(runTask(client_->fetchRoomPresence(acct, "r", {})).empty());
  EXPECT_TRUE(runTask(client_->fetchRoomPresence(acct, "r", {0, 0})).empty());
  EXPECT_TRUE(standin_.takeRequests().empty());
  // The list has the real id twice, a 0 and then 100 to 169. After removing the 0 and the
  // duplicate, 71 ids are left, of which the first 64 are sent: the real one and 100 to 162. That
  // gives 63 commas, with 162 present and 163 cut off.
  std::vector<uint64_t> ids = {static_cast<uint64_t>(vid), static_cast<uint64_t>(vid), 0};
  for (uint64_t i = 100; i < 170; ++i) ids.push_back(i);
  // Makes the real device online first. The other ids belong to no device and so are absent from
  // the result.
  runTask(client_->reportPresence(false, vid));
  auto presence = runTask(client_->fetchRoomPresence(acct, " my room&1 ", ids));
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(s(presence[vid]), "online");
  const std::string q = lastRequest()["query"];
  // The room name is trimmed before it is encoded: the outer spaces are gone, the inner one
  // becomes "+", and "&" becomes %26 so that it cannot start a new query field.
  EXPECT_EQ(q.substr(0, q.find("&virtual_id=")), "room_id=my+room%261&account_id=" + std::to_string(acct));
  EXPECT_EQ(std::count(q.begin(), q.end(), ','), 63);
  EXPECT_NE(q.find(",162"), std::string::npos);
  EXPECT_EQ(q.find(",163"), std::string::npos);
  script("/v1/presence", 200, R"({"devices":[{"virtual_id":3,"state":""},{"virtual_id":4,"state":"a"},
         {"virtual_id":4,"state":"b"},{"state":"c"},"x"]})",
         0, 1, "GET");
  // Entries with a blank state, without an id or of another type are skipped. For the repeated id
  // 4 the later state wins.
  presence = runTask(client_->fetchRoomPresence(acct, "r", {3, 4}));
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(s(presence[4]), "b");

  // The account's AI host.
  EXPECT_EQ(runTask(client_->fetchAccountAiHost(acct)).value_or(-1), 0);
  std::vector<std::string> lines;
  auto log = [&](QString l) { lines.push_back(s(l)); };
  EXPECT_TRUE(runTask(client_->setAccountAiHost(acct, vid, log)));
  EXPECT_EQ(runTask(client_->fetchAccountAiHost(acct)).value_or(-1), vid);
  EXPECT_EQ(lastRequest()["query"], "account_id=" + std::to_string(acct));
  script("/v1/account/ai-host", 200, "oops", 0, 1, "PUT");
  EXPECT_FALSE(runTask(client_->setAccountAiHost(acct, 5, log)));
  script("/v1/account/ai-host", 403, "denied", 0, 1, "PUT");
  EXPECT_FALSE(runTask(client_->setAccountAiHost(acct, 6, log)));
  // Each of the three calls wrote one log line, whether it succeeded, failed to parse or was
  // refused. The parse failure has its own wording because no usable reply was read.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "ai-host PUT -> 200 account=" + std::to_string(acct) + " vid=" + std::to_string(vid) + " ok=true");
  EXPECT_EQ(lines[1].rfind("ai-host PUT threw: ", 0), 0u);
  EXPECT_EQ(lines[2], "ai-host PUT -> 403 account=" + std::to_string(acct) + " vid=6 ok=false");
  // The id in the reply must not be used when ok is false.
  script("/v1/account/ai-host", 200, R"({"ok":false,"ai_host_vid":3})", 0, 1, "GET");
  EXPECT_FALSE(runTask(client_->fetchAccountAiHost(acct)));
  EXPECT_EQ(s(RemoteHttpException(502, "  bad gateway \n").text()), "AI 호스트 오류 502: bad gateway");
}

TEST_F(Coord, TwoConnectionsPerHost) {
  json d = device({{"device_name", "x"}});
  script("/v1/presence", 200, R"({"ok":true})", 400, 6, "POST");
  std::vector<QCoro::Task<bool>> calls;
  // A QCoro task starts running when it is created, so all six calls are under way before the
  // first is awaited. Each answer is held for 400 ms, which gives them time to overlap; the server
  // must still never see more than two at once.
  for (int i = 0; i < 6; ++i) calls.push_back(client_->reportPresence(false, d["virtual_id"]));
  for (auto& c : calls) EXPECT_TRUE(runTask(std::move(c)));
  EXPECT_EQ(standin_.control("/test/state")["max_active"], 2);
}

// A client dropped while calls are in flight and one waits for a slot: every call ends with no
// answer on the event loop and none touches the gone client.
TEST_F(Coord, CallsEndWithNoAnswerWhenTheClientGoesAway) {
  // The answers are held for 15 s, longer than the 10 s wait below, so the calls can only end
  // because the client went away. The scripted body would give an empty list, which the final
  // check tells apart from no answer.
  script("/v1/devices", 200, R"({"devices":[]})", 15000, 3);
  std::vector<std::optional<std::vector<RemoteDevice>>> got;
  // The captured reference lives in the lambda object, not in the coroutine's frame. The lambda
  // and got must therefore outlive every task made from them, and both are declared before the
  // tasks for that reason.
  auto note = [&got](QCoro::Task<std::optional<std::vector<RemoteDevice>>> call) -> QCoro::Task<void> {
    auto r = co_await std::move(call);
    got.push_back(std::move(r));
  };
  std::vector<QCoro::Task<void>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(note(client_->fetchDevices(1)));
  client_.reset();
  EXPECT_TRUE(waitWithEvents([&] { return got.size() == 3; }, 10s));
  for (const auto& r : got) EXPECT_FALSE(r);
}

// A failed call force-closes the shared client: a call in flight on it ends with no answer too
// (and resets again), and the next call is served on a fresh connection.
TEST_F(Coord, AFailureEndsTheOtherCallsInFlightOnTheClient) {
  json d = device({{"device_name", "x"}});
  script("/v1/presence", 200, R"({"ok":true})", 15000, 1, "POST");
  script("/v1/devices", 500, "down", 0, 1, "GET");
  // Started but not awaited, so it is in flight, held for 15 s, when the device list fails.
  auto slow = client_->reportPresence(false, d["virtual_id"]);
  EXPECT_FALSE(runTask(client_->fetchDevices(d["account_id"])));
  EXPECT_FALSE(runTask(std::move(slow)));
  // One reset comes from the failed list and one from the presence call that it cut off.
  EXPECT_EQ(client_->resetCount(), 2);
  EXPECT_TRUE(runTask(client_->reportPresence(false, d["virtual_id"])));
}

// Clients that connect and say nothing, or stop inside their TLS hello, hold only their own
// connection: everyone else is served meanwhile.
TEST_F(Coord, ServesOthersWhileSilentClientsAreConnected) {
  json d = device({{"device_name", "quiet"}});
  const int port = QUrl(standin_.baseUrl()).port();
  std::vector<int> silent;
  // The first client sends nothing at all: send() with length 0 returns 0, so the same check holds
  // for both. The sockets stay open until the calls below are done, since closing them earlier
  // would leave nothing to block on.
  for (const char* said : {"", "\x16\x03\x01"}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, said, std::strlen(said), MSG_NOSIGNAL), static_cast<ssize_t>(std::strlen(said)));
    silent.push_back(fd);
  }
  auto devices = runTask(client_->fetchDevices(d["account_id"].get<int64_t>()));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 1u);
  EXPECT_TRUE(runTask(client_->reportPresence(false, d["virtual_id"].get<int64_t>())));
  for (int fd : silent) ::close(fd);
}

// The reply's status must come within 20 s; a 25 s delay gives up, resets, and the next call
// works on a fresh connection.
TEST_F(Coord, GivesUpAtTheReplyLimit) {
  script("/v1/devices", 200, R"({"devices":[]})", 25000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runTask(client_->fetchDevices(1)));
  const auto took = std::chrono::steady_clock::now() - start;
  // The upper bound lies below the 25 s delay, which shows that the client gave up by itself and
  // did not simply receive the late answer.
  EXPECT_GE(took, 19500ms);
  EXPECT_LT(took, 24000ms);
  EXPECT_EQ(client_->resetCount(), 1);
  auto again = runTask(client_->fetchDevices(1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// ---- native core library

TEST(NativeTexts, RequestsAndReplies) {
  // Only the IPv4 candidate reaches the request, as four address bytes; the IPv6 one and the
  // unreadable one are dropped without an error. The relay flag is written as the number 1.
  RegisterDeviceArgs a;
  a.identityKeyPath = "/k";
  a.candidates = {"198.18.0.2:51820", "[::1]:5", "bad"};
  a.reachabilityGrade = 2;
  a.relayRole = true;
  a.wgPublicKeyHex = "ab";
  EXPECT_EQ(
      s(registerDeviceRequest(a)),
      R"({"identity_key_path":"/k","account_id":0,"owner_ref":0,"candidates":[{"addr_type":0,"port":51820,"addr":[198,18,0,2]}],"reachability_grade":2,"relay_role":1,"wg_public_key_hex":"ab"})");
  // update_virtual_id is written only when set, and then as the last field.
  a.updateVirtualId = 9;
  EXPECT_NE(s(registerDeviceRequest(a)).find(R"("wg_public_key_hex":"ab","update_virtual_id":9})"), std::string::npos);

  // The largest id that fits 32 bits, 4294967295, is accepted. One more, a negative one, 0 or none
  // at all throws an AppError. A reply with ok false, below, is returned without an id instead of
  // throwing, so callers have to look at ok.
  EXPECT_EQ(readRegisterDeviceReply(R"({"ok":true,"virtual_id":4294967295,"account_id":3})").virtualId, 4294967295u);
  for (const char* wide : {R"({"ok":true,"virtual_id":4294967296})", R"({"ok":true,"virtual_id":-1})",
                           R"({"ok":true,"virtual_id":0})", R"({"ok":true})"}) {
    try {
      readRegisterDeviceReply(wide);
      ADD_FAILURE() << wide;
    } catch (const AppError& e) {
      EXPECT_NE(s(e.message()).find("registration returned"), std::string::npos) << s(e.message());
    }
  }
  RegisterDeviceReply refused = readRegisterDeviceReply(R"({"ok":false,"status":"rejected","error":"no"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(s(refused.status), "rejected");
  EXPECT_THROW(readRegisterDeviceReply("[]"), ReplyFormatError);
  EXPECT_EQ(s(signRelayServingRequest("/k", 3, 4, "fp", 443)),
            R"({"identity_key_path":"/k","account_id":3,"virtual_id":4,"cert_fp":"fp","external_port":443})");
  // Whether there was no browser is read from the error text. The raw string needs its own
  // delimiter because the text contains a closing bracket followed by a quote, which would end a
  // plain one.
  EXPECT_TRUE(readOidcLoginReply(R"x({"ok":false,"error":"could not open a browser (x)"})x").noBrowser());
}

TEST(NativeWorker, RegistrationSigningAndSignInThroughTheLibrary) {
  CoordStandin coord;
  TempDir dir;
  // The registration request carries no server address, so the library gets the coordinator and
  // its CA from the environment. Both are set before the worker is made.
  qputenv("TORVANE_COORD_URL", coord.baseUrl().toUtf8());
  qputenv("TORVANE_COORD_CA", coord.caFile().toUtf8());
  QuenletIsolate worker(kLibDir + "libquenlet.so");
  // The id folder does not exist yet. Registration has to create it and the key file, which must
  // be readable by its owner only and 32 bytes long.
  const QString key = QString::fromStdString(dir.path() + "/id/identity.key");
  RegisterDeviceArgs a;
  a.identityKeyPath = key;
  a.candidates = {"198.18.0.2:51820"};
  a.relayRole = true;
  a.wgPublicKeyHex = QString(64, 'e');
  RegisterDeviceReply r = readRegisterDeviceReply(runTask(worker.registerDevice(registerDeviceRequest(a))));
  ASSERT_TRUE(r.ok) << s(r.error);
  EXPECT_EQ(r.virtualId, 1u);
  EXPECT_GT(r.accountId, 0);
  struct stat st {};
  ASSERT_EQ(::stat(key.toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The same key registers the same device again.
  a.accountId = r.accountId;
  // With the account and the virtual id passed back, the same key must return id 1 again and not
  // use up a new one.
  a.updateVirtualId = r.virtualId;
  EXPECT_EQ(readRegisterDeviceReply(runTask(worker.registerDevice(registerDeviceRequest(a)))).virtualId, 1u);

  // Signed relay-serving reports: the counter grows across calls, the stand-in verifies them
  // and offers the relay to the account's other devices; a replayed report is refused.
  CoordinatorSettings cs;
  cs.baseUrl = coord.baseUrl();
  cs.caFile = coord.caFile();
  CoordinatorClient client(cs);
  auto sign = [&] {
    return readRelayServingSignature(runTask(worker.signRelayServing(signRelayServingRequest(key, r.accountId, 1, "fp",
                                                                                             8443))));
  };
  // The two declarations run from left to right, so s2 is signed after s1 and its counter is
  // exactly one higher.
  RelayServingSignature s1 = sign(), s2 = sign();
  ASSERT_TRUE(s1.ok && s2.ok);
  EXPECT_EQ(s2.counter, s1.counter + 1);
  EXPECT_EQ(s1.signature.size(), 128);
  // The later report is sent first on purpose: s1 then carries a counter below the last accepted
  // one and is refused, although its signature is genuine.
  EXPECT_TRUE(runTask(client.reportRelayServing(r.accountId, "fp", s2.counter, 8443, s2.identityPublicKey, s2.signature,
                                                1)));
  EXPECT_FALSE(runTask(client.reportRelayServing(r.accountId, "fp", s1.counter, 8443, s1.identityPublicKey,
                                                 s1.signature, 1)));
  // The counter is new, but it and the fingerprint no longer match what was signed, so the report
  // is refused on its signature.
  EXPECT_FALSE(runTask(client.reportRelayServing(r.accountId, "fp2", s2.counter + 5, 8443, s2.identityPublicKey,
                                                 s2.signature, 1)));
  auto pool = runTask(client.fetchRelayPool(r.accountId, 2));
  ASSERT_EQ(pool.size(), 1u);
  // The relay's address joins the registered candidate's host with the reported external port,
  // 8443, and not the candidate's own 51820. A device is not offered itself: asking as device 1
  // gives an empty pool.
  EXPECT_EQ(s(pool[0].address), "198.18.0.2:8443");
  EXPECT_TRUE(runTask(client.fetchRelayPool(r.accountId, 1)).empty());

  // A virtual id past 32 bits is refused with a clear error.
  coord.control("/test/next_vid", {{"vid", 4294967296ull + 5}});
  // A new key file and no update id make this a new registration, which draws the prepared id
  // 4294967296 + 5 = 4294967301. With the old key it would get id 1 back.
  RegisterDeviceArgs other = a;
  other.identityKeyPath = QString::fromStdString(dir.path() + "/other.key");
  other.updateVirtualId.reset();
  other.accountId = 0;
  try {
    readRegisterDeviceReply(runTask(worker.registerDevice(registerDeviceRequest(other))));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(s(e.message()), "registration returned virtual id 4294967301, which does not fit 32 bits");
  }

  // Browser sign-in over the loopback route; the "browser" follows the stand-in's redirect.
  const std::string browser = dir.path() + "/browser.sh";
  // The address comes last, after "--".
  std::ofstream(browser) << "#!/bin/sh\necho \"$@\" > " << dir.path() << "/browser.args\n"
                         << "for u; do :; done\n"
                         << "exec curl -sS -L --cacert '" << s(coord.caFile()) << "' \"$u\" > " << dir.path()
                         << "/browser.out 2>&1\n";
  ::chmod(browser.c_str(), 0755);
  // The loop in the script leaves u at the last argument, the address, whatever options come
  // before it. The script saves its arguments and the page it fetched, and both files are read
  // below.
  qputenv("BROWSER", QByteArray::fromStdString(browser));
  coord.control("/test/next_login", {{"email", "me@example.test"}, {"user_id", 77}});
  OidcLoginReply login = readOidcLoginReply(runTask(worker.oidcLogin(oidcLoginRequest(coord.baseUrl(), "github"))));
  ASSERT_TRUE(login.ok) << s(login.error);
  EXPECT_EQ(s(login.email.value_or("")), "me@example.test");
  EXPECT_EQ(login.userId, 77);
  // curl writes the page after the callback was answered, so the sign-in can return first.
  const auto pageBy = std::chrono::steady_clock::now() + 10s;
  while (read_text(dir.path() + "/browser.out").find("Signed in.") == std::string::npos &&
         std::chrono::steady_clock::now() < pageBy)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(read_text(dir.path() + "/browser.out").find("Signed in."), std::string::npos);
  const std::string args = read_text(dir.path() + "/browser.args");
  // The library adds a redirect to a loopback port, percent-encoded. The port number itself is
  // left out of the check.
  EXPECT_NE(args.find("provider=github&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << args;

  OpenBrowserReply opened = readOpenBrowserReply(
      runTask(worker.openBrowser(openBrowserRequest(coord.baseUrl() + "/v1/auth/oidc/providers?state=secret"))));
  EXPECT_TRUE(opened.ok);
  ASSERT_EQ(opened.attempts.size(), 1);
  EXPECT_EQ(opened.attempts[0].indexOf("secret"), -1);  // attempts are logged: no address in them
  qputenv("BROWSER", "/nonexistent/browser");
  // PATH belongs to the whole process, so it is saved here and put back right after the one call
  // that needs it empty.
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", "/nonexistent");  // no xdg-open either
  login = readOidcLoginReply(runTask(worker.oidcLogin(oidcLoginRequest(coord.baseUrl(), "google"))));
  qputenv("PATH", path);
  qunsetenv("BROWSER");
  EXPECT_TRUE(login.noBrowser()) << s(login.error);
  // An unsupported call is answered with an ordinary error reply, not an exception.
  EXPECT_EQ(runTask(worker.dispatch(QuenletCall::identityExport, "{}")), R"({"ok":false,"error":"not supported"})");
}

// The build lays a copy of the library beside the programs of this folder (the app's own), and
// without $TORVANE_QUENLET_LIB the default path opens that one.
TEST(NativeWorker, DefaultPathOpensTheLibraryBesideTheProgram) {
  // The variable would override the default path, so it has to be unset first.
  qunsetenv("TORVANE_QUENLET_LIB");
  const QString path = QuenletBindings::defaultLibraryPath();
  EXPECT_EQ(s(path), s(QCoreApplication::applicationDirPath() + QStringLiteral("/libquenlet.so")));
  QString error;
  EXPECT_TRUE(QuenletBindings::load(path, &error)) << s(error);
}

// Limits: a call past 15 s fails and the calls queued behind it wait for the export; a library
// without one of its exports fails every call after the 15 s start limit.
TEST(NativeWorker, TimeLimitsAndMissingExport) {
  TempDir dir;
  QString error;
  EXPECT_FALSE(QuenletBindings::load(kLibDir + "libquenlet_test_missing.so", &error));
  EXPECT_EQ(s(error), "missing export qo_identity_import");
  EXPECT_FALSE(QuenletBindings::load(kLibDir + "libnothing.so", &error));

  // Two separate workers run side by side, so their 15 s limits pass together and the test takes
  // about 17 s and not twice as long.
  QuenletIsolate slow(kLibDir + "libquenlet_test_slow.so");
  QuenletIsolate missing(kLibDir + "libquenlet_test_missing.so");
  const QString key = QString::fromStdString(dir.path() + "/k");
  // 16.5 s is just past the 15 s call limit: the caller gives up first, and the export returns
  // about 1.5 s later.
  const QString sleepy = QStringLiteral(R"({"identity_key_path":"%1","test_sleep_ms":16500})").arg(key);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };

  auto first = slow.registerDevice(sleepy);
  auto queued = slow.signRelayServing(signRelayServingRequest(key, 1, 1, "fp", 1));
  auto m1 = missing.registerDevice("{}");
  auto m2 = missing.signRelayServing("{}");
  EXPECT_THROW(runTask(std::move(first)), TimeoutError);
  EXPECT_GE(elapsed(), 14900ms);
  // This call never got its turn, since the library was still busy with the first one, and its own
  // 15 s ran out while it waited.
  EXPECT_THROW(runTask(std::move(queued)), TimeoutError);
  EXPECT_THROW(runTask(std::move(m1)), TimeoutError);
  EXPECT_THROW(runTask(std::move(m2)), TimeoutError);
  // Sent while the slow export still runs: answered once it returns, within its own limit.
  auto later = readRelayServingSignature(runTask(slow.signRelayServing(signRelayServingRequest(key, 1, 1, "fp", 1))));
  // A call that timed out does not ruin the worker: once the slow export returns, the next request
  // is served as usual.
  EXPECT_TRUE(later.ok);
  // The call was sent at about 15 s but could not be answered before the export returned at 16.5
  // s. The lower bound shows that it waited, the upper one that it did not wait for a limit of its
  // own.
  EXPECT_GE(elapsed(), 16400ms);
  EXPECT_LT(elapsed(), 20000ms);
}
