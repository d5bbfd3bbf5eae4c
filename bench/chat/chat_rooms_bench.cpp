// The room shares' accounts on the sync tick: refreshRoomShareAccounts over 1,000 hosted
// rooms of 20 members each, 200 member accounts granted on this device. Runs on the UI loop
// every 10 s, so it must stay well under a frame: the aim is 5 ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/chat/chat_service.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/share/room_shares.h"

using namespace torvane::app;
using namespace torvane::app::chat;
using torvane::app::chat::testing::FakeChatEnv;

namespace {

// state.range(0): 1 when the members' e-mails were typed with capitals (each needs lower-casing).
void BM_RefreshRoomShareAccounts1000x20(benchmark::State& state) {
  const bool capitals = state.range(0) == 1;
  QTemporaryDir support;
  RoomShareRegistry registry;
  std::vector<DeviceShareGrant> grants;
  for (int a = 0; a < 200; ++a) {
    DeviceShareGrant g;
    g.addr = QStringLiteral("100.90.0.%1").arg(a);
    g.capabilities = 16;
    g.granteeAccountId = 5000 + a;
    g.granteeEmail = QStringLiteral("member%1@example.com").arg(a);
    grants.push_back(g);
  }
  FakeChatEnv env;
  env.files->supportDir = [&] { return std::optional<QString>(support.path()); };
  env.account->email = [] { return std::optional<QString>(QStringLiteral("kim@example.com")); };
  env.account->virtualId = [] { return std::optional<int64_t>(7001); };
  env.account->selfDevice = [&] {
    RemoteDevice self;
    self.virtualId = 7001;
    self.shares = grants;
    return std::optional<RemoteDevice>(self);
  };
  env.service->roomShares = [&] { return &registry; };
  ChatService svc(env);
  for (int r = 0; r < 1000; ++r) {
    auto t = std::make_unique<ChatThread>(QStringLiteral("1718000000%1_0000").arg(r, 3, 10, QLatin1Char('0')),
                                          QStringLiteral("Room %1").arg(r), 1718000000, std::vector<ChatMessage>{});
    t->isRoom = true;
    t->folder = QStringLiteral("/rooms/Room-%1").arg(r);
    t->members << QStringLiteral("kim@example.com");
    for (int m = 0; m < 19; ++m)
      t->members << QStringLiteral("%1%2@example.com")
                        .arg(capitals ? QStringLiteral("Member") : QStringLiteral("member"))
                        .arg((r * 7 + m * 13) % 200);
    RoomShareInfo info;
    info.room = t->title;
    info.host = QStringLiteral("kim");
    info.device = QStringLiteral("desk");
    registry.set(QStringLiteral("Room-%1-share").arg(r), info);
    svc.store().addThread(std::move(t));
  }
  // The first pass records the accounts; the tick's steady state changes nothing.
  const int first = svc.rooms().refreshRoomShareAccounts();
  for (auto _ : state) benchmark::DoNotOptimize(svc.rooms().refreshRoomShareAccounts());
  state.counters["first_pass_changed"] = first;
}
BENCHMARK(BM_RefreshRoomShareAccounts1000x20)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
