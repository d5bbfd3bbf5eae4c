// Host server and client pieces that need no network: the bind list, caller ids, authorities,
// thread meta and the outbox entry form.
#include <gtest/gtest.h>

#include <QHostAddress>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat::testing {
namespace {

constexpr int64_t kHostVid = 7001;

TEST(ChatHostAddresses, BindListAndCallerIds) {
  ChatFixture fx;
  fx.vid = kHostVid;
  ChatService& s = fx.restart();
  EXPECT_EQ(s.host().bindAddrs(QStringLiteral("100.64.1.2")),
            (QStringList{"100.64.1.2", ulaForVid(kHostVid), "127.0.0.1"}));
  s.store().changeSettings([](ChatSettings& set) { set.remoteHostVid = 5; });
  EXPECT_EQ(s.host().bindAddrs(QStringLiteral("100.64.1.2")), (QStringList{ulaForVid(kHostVid), "127.0.0.1"}));
  ChatFixture none;
  FakeChatEnv e = none.env();
  e.account->virtualId = [] { return std::optional<int64_t>(); };
  ChatService bare(e);
  EXPECT_TRUE(bare.host().bindAddrs(QString()).isEmpty());

  EXPECT_EQ(vidFromOverlayAddress(QHostAddress("fd2f:9c0a:71e4:0:0:1:0:1b5a")), 0x100001b5aULL);
  EXPECT_EQ(vidFromOverlayAddress(QHostAddress("fd2f:9c0a:71e4:1::1b5a")), std::nullopt);
  EXPECT_EQ(vidFromOverlayAddress(QHostAddress("100.64.0.1")), std::nullopt);
  EXPECT_EQ(ChatHostClient::authority("192.168.1.5:9900"), "192.168.1.5:9900");
  EXPECT_EQ(ChatHostClient::authority("fd2f:9c0a:71e4:0:0:0:0:1"), "[fd2f:9c0a:71e4:0:0:0:0:1]:9820");
  EXPECT_EQ(ChatHostClient::authority("host"), "host:9820");
}

TEST(ChatHostMeta, PreviewCountsAndRoomKeys) {
  ChatFixture fx;
  ChatService& s = *fx.svc;
  ChatThread t(QStringLiteral("1700000000000_abcd"), QStringLiteral("T"), 5, {});
  auto preview = [&](std::vector<ChatMessage> msgs) -> std::optional<std::string> {
    t.messages = std::move(msgs);
    const auto j = s.host().threadMetaOf(t);
    if (!j.contains("lastPreview")) return std::nullopt;
    return j["lastPreview"].get<std::string>();
  };
  EXPECT_EQ(preview({{ChatRole::user, "\n\n  hello\nworld", 1}}), "hello");
  EXPECT_EQ(preview({{ChatRole::user, QString(300, QLatin1Char('x')), 1}}), std::string(240, 'x'));
  EXPECT_EQ(preview({{ChatRole::user, "before", 1}, {ChatRole::assistant, "   ", 2}}), "before");
  EXPECT_EQ(preview({{ChatRole::system, "notice", 1}}), std::nullopt);
  t.messages = {{ChatRole::system, "n", 1}, {ChatRole::user, "u", 2}, {ChatRole::assistant, "a", 3}};
  auto j = s.host().threadMetaOf(t);
  EXPECT_EQ(j["msgs"], 2);
  EXPECT_EQ(j["lastRole"], "assistant");
  EXPECT_FALSE(j.contains("room"));
  t.isRoom = true;
  t.members = {"a@x", "b@x"};
  t.bots = {RoomBot{11, {}, {}, "mine"}, RoomBot{12, {}, {}, "mine"}};
  j = s.host().threadMetaOf(t);
  EXPECT_EQ(j["membersN"], 2);
  EXPECT_EQ(j["botVids"], ordered_json::array({11, 12}));
}

TEST(ChatOutbox, EntryFormRoundTrips) {
  OutboxEntry e;
  e.threadId = "t";
  e.cid = "c";
  e.text = "hi";
  e.ts = 9;
  EXPECT_EQ(e.toJson().dump(), R"({"threadId":"t","cid":"c","text":"hi","ts":9})");
  e.failed = true;
  e.error = "AI 호스트 오류 404: ";
  e.sender = "a@x";
  const OutboxEntry back = OutboxEntry::fromJson(json::parse(e.toJson().dump()));
  EXPECT_TRUE(back.failed);
  EXPECT_EQ(back.error, e.error);
  EXPECT_EQ(back.sender, e.sender);
}

}  // namespace
}  // namespace torvane::app::chat::testing
