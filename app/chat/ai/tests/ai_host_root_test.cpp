// A message from another device over HTTP in network namespaces: the host runs its turn, the
// client's watch gets the reply, a repeated client id runs once and two messages racing in one
// thread run one after the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>

#include <QHostAddress>
#include <nlohmann/json.hpp>

#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::runTask;

HttpCall messageCall(const QString& host, const QString& id, const QByteArray& body) {
  HttpCall c;
  c.host = host;
  c.method = QStringLiteral("POST");
  c.target = QStringLiteral("/message?id=") + id;
  c.source = QHostAddress(ulaForVid(kClientVid));
  c.connectTimeoutMs = 3000;
  c.replyTimeoutMs = 60000;
  c.jsonBody = body;
  return c;
}

QCoro::Task<HttpCallResult> startIn(const torvane::testing::Netns& ns, HttpCall c) {
  std::optional<QCoro::Task<HttpCallResult>> task;
  {
    EnterNetns in(ns);
    task.emplace(httpCall(std::move(c)));
  }
  HttpCallResult r = co_await std::move(*task);
  co_return r;
}

TEST(TurnDriver, AClientsMessageOverHttpRunsOnTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HostNet net({});
  ChatFixture fx;
  ChatService& host = ownAccountHost(fx);
  QTemporaryDir home;
  int64_t clock = 1718000000;
  ChatAi ai(host, fakeAiEnv(home.path(), &clock));
  installFake(home.path(), "claude");
  const QString id = runTask(host.host().createThreadReturningId({}, 0, {}, std::nullopt, false, "plain"));
  {
    EnterNetns in(net.host);
    runTask(host.host().ensureServerForOverlay(net.hostV4));
  }
  const size_t n0 = host.store().find(id)->messages.size();
  const QByteArray body = R"({"text":"hello host","client_msg_id":"c-1"})";
  for (int i = 0; i < 2; ++i) {
    const HttpCallResult r = callFrom(net.client, messageCall(net.hostV6, id, body));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_TRUE(r.body.contains("echo: ")) << r.body.toStdString();
  }
  // Once, whatever the repeats.
  ASSERT_EQ(host.store().find(id)->messages.size(), n0 + 2);
  HttpCall watch = messageCall(net.hostV6, id, {});
  watch.method = QStringLiteral("GET");
  watch.target = QStringLiteral("/watch?id=") + id + QStringLiteral("&since=0");
  const HttpCallResult w = callFrom(net.client, watch);
  EXPECT_TRUE(w.body.contains("echo: ")) << w.body.toStdString();

  // Two messages racing: the second waits for the first turn's end.
  testing::writeText(home.path() + "/.local/bin/claude.sh",
                     "#!/bin/sh\ncat >/dev/null\nwhile [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
                     "printf '{\"type\":\"result\",\"result\":\"ok\"}\\n'\n");
  QFile::remove(home.path() + "/.local/bin/claude");
  QFile::rename(home.path() + "/.local/bin/claude.sh", home.path() + "/.local/bin/claude");
  QFile::setPermissions(home.path() + "/.local/bin/claude", QFile::ReadOwner | QFile::ExeOwner);
  auto both = [&]() -> QCoro::Task<std::pair<HttpCallResult, HttpCallResult>> {
    auto a = startIn(net.client, messageCall(net.hostV6, id, R"({"text":"first","client_msg_id":"c-2"})"));
    auto b = startIn(net.client, messageCall(net.hostV6, id, R"({"text":"second","client_msg_id":"c-3"})"));
    HttpCallResult ra = co_await std::move(a);
    HttpCallResult rb = co_await std::move(b);
    co_return std::make_pair(ra, rb);
  };
  auto task = both();
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return host.store().find(id)->messages.size() == n0 + 4; },
                                               std::chrono::seconds(30)));
  EXPECT_EQ(host.store().find(id)->messages.size(), n0 + 4);  // only one of them is stored yet
  testing::writeText(home.path() + "/go", "");
  const auto [ra, rb] = runTask(std::move(task));
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  const auto& m = host.store().find(id)->messages;
  ASSERT_EQ(m.size(), n0 + 6);
  EXPECT_EQ(m[n0 + 3].text, "ok");
  EXPECT_EQ(m[n0 + 4].role, ChatRole::user);
  EXPECT_EQ(m[n0 + 5].text, "ok");
  runTask(host.host().stopServer());
}

TEST(DispatchRoute, AnOwnDeviceDispatchesAnUnknownRoomAndItsStopEndsTheRunAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HostNet net({});
  ChatFixture fx;
  ChatService& host = ownAccountHost(fx);
  QTemporaryDir home;
  int64_t clock = 1718000000;
  ChatAi ai(host, fakeAiEnv(home.path(), &clock));
  installFake(home.path(), "claude");
  ai.env().engineEnv.insert("FAKE_ENGINE_MODE", "fork,hang");
  {
    EnterNetns in(net.host);
    runTask(host.host().ensureServerForOverlay(net.hostV4));
  }
  const QString room = QStringLiteral("1700000000000_cafe");
  auto body = [&](int64_t roomHost) {
    return QByteArray::fromStdString(nlohmann::json{
        {"prompt", "build it"},
        {"thread", room.toStdString()},
        {"room_host", roomHost},
        {"room_bots", {kHostVid}}}.dump());
  };
  // Naming another device as the room's host does not make the caller one.
  HttpCall refused = messageCall(net.hostV6, room, body(kHostVid));
  refused.target = QStringLiteral("/dispatch");
  EXPECT_EQ(callFrom(net.client, refused).status, 403);

  HttpCall dispatch = messageCall(net.hostV6, room, body(kClientVid));
  dispatch.target = QStringLiteral("/dispatch");
  auto running = startIn(net.client, dispatch);
  const QString record = home.path() + "/record.json";
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return QFile::exists(record); }, std::chrono::seconds(30)));
  const auto rec = nlohmann::json::parse(readText(record).toStdString());
  HttpCall stop = messageCall(net.hostV6, room, "{}");
  stop.target = QStringLiteral("/stop?id=") + room;
  const HttpCallResult stopped = callFrom(net.client, stop);
  ASSERT_EQ(stopped.status, 200) << stopped.body.toStdString();
  EXPECT_EQ(nlohmann::json::parse(stopped.body.toStdString())["stopped"], 1);
  const HttpCallResult streamed = runTask(std::move(running));
  ASSERT_EQ(streamed.status, 200);
  const QList<QByteArray> lines = streamed.body.trimmed().split('\n');
  const auto last = nlohmann::json::parse(lines.last().toStdString());
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["cwd"], "");
  EXPECT_TRUE(QString::fromStdString(last["reply"].get<std::string>()).endsWith("⏹ 중단됨"));
  const pid_t pgid = rec["pgid"].get<pid_t>();
  EXPECT_TRUE(torvane::testing::waitWithEvents([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; },
                                               std::chrono::seconds(30)));
  runTask(host.host().stopServer());
}

}  // namespace
}  // namespace torvane::app::chat::testing
