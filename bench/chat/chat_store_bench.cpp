// The chat store at scale: loading 5,000 thread files of 200 messages each, and saving one
// thread of 10,000 messages.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/store/chat_files.h"
#include "app/chat/chat_service.h"
#include "app/chat/tests/support/fake_chat_env.h"

using namespace torvane::app::chat;
using torvane::app::chat::testing::FakeChatEnv;

namespace {

// Builds threads in memory, writes them as JSON files or hands them to a store, and times the chat
// service reading or saving them. The two loading benchmarks write files under a temporary support
// directory first, then bind account 7 and run the event loop until the store says it is loaded.
// The saving one adds its thread directly to the store. Ids and contents depend only on the index,
// so runs handle the same data.
ChatThread makeThread(const QString& id, int messages) {
  ChatThread t(id, QStringLiteral("Bench thread"), 1718000000, {});
  for (int i = 0; i < messages; ++i) {
    ChatMessage m(i % 2 ? ChatRole::assistant : ChatRole::user,
                  QStringLiteral("Message %1: a line of ordinary chat text, about eighty characters long.").arg(i),
                  1718000000 + i);
    if (i % 2 == 0) m.sender = QStringLiteral("kim@example.com");
    t.messages.push_back(std::move(m));
  }
  return t;
}

// Zero padding keeps ids equally long and distinct for indexes up to 99999: 4999 gives
// 1718000004999_1387, the suffix being the index in hex.
QString idFor(int i) {
  return QStringLiteral("17180000%1_%2").arg(i, 5, 10, QLatin1Char('0')).arg(i % 65536, 4, 16, QLatin1Char('0'));
}

// Linux reports ru_maxrss in KiB, as a high-water mark that never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
long maxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_EnsureLoaded5000x200(benchmark::State& state) {
  QTemporaryDir support;
  // The 7 in the path must match the account bound below.
  const QString store = support.path() + "/chat/7/chat_threads";
  QDir().mkpath(store);
  for (int i = 0; i < 5000; ++i) {
    const ChatThread t = makeThread(idFor(i), 200);
    writeFileQuietly(store + "/" + t.id + ".json", QByteArray::fromStdString(t.toJson().dump()));
  }
  // Taken after the files are written, so the peak reached in preparing them is not counted as the
  // load's growth.
  const long rssBefore = maxRssKb();
  size_t loaded = 0;
  for (auto _ : state) {
    FakeChatEnv env;
    env.files->supportDir = [&] { return std::optional<QString>(support.path()); };
    ChatService svc(env);
    auto task = svc.bindAccount(7);
    while (!svc.store().loaded()) QCoreApplication::processEvents();
    loaded = svc.store().threads().size();
    // Shows how far loading went beyond the thread list, by adding up what each thread reports as
    // loaded. It is read inside the loop because the service ends with each pass; the last pass's
    // value stays.
    size_t read = 0;
    for (const ChatThread* t : svc.store().threads()) read += t->messages.loaded();
    state.counters["bodies_read"] = double(read);
    state.counters["rss_growth_MB"] = double(maxRssKb() - rssBefore) / 1024.0;
  }
  state.counters["threads"] = double(loaded);
  state.counters["max_rss_MB"] = double(maxRssKb()) / 1024.0;
}
// The fixed count keeps the library from calling the function repeatedly to find one, which would
// write all 5,000 files again each time.
BENCHMARK(BM_EnsureLoaded5000x200)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first use of a thread read at start: its 200 messages read from the file.
void BM_FirstReadOfStoredMessages200(benchmark::State& state) {
  QTemporaryDir support;
  const QString store = support.path() + "/chat/7/chat_threads";
  QDir().mkpath(store);
  const ChatThread t = makeThread(idFor(1), 200);
  writeFileQuietly(store + "/" + t.id + ".json", QByteArray::fromStdString(t.toJson().dump()));
  FakeChatEnv env;
  env.files->supportDir = [&] { return std::optional<QString>(support.path()); };
  ChatService svc(env);
  auto task = svc.bindAccount(7);
  while (!svc.store().loaded()) QCoreApplication::processEvents();
  // A copy of the loaded thread, its messages still in the file: the store's own stays as it is.
  ChatThread loaded = *svc.store().find(t.id);
  const StoredMessages summary = *loaded.messages.stored();
  for (auto _ : state) {
    // A fresh copy of the summary each pass puts the messages back to unread; otherwise later
    // passes would find them already in memory.
    loaded.messages.setStored(std::make_shared<const StoredMessages>(summary));
    benchmark::DoNotOptimize(loaded.messages.all().size());
  }
}
BENCHMARK(BM_FirstReadOfStoredMessages200)->Unit(benchmark::kMicrosecond);

void BM_SaveThread10000(benchmark::State& state) {
  QTemporaryDir support;
  FakeChatEnv env;
  env.files->supportDir = [&] { return std::optional<QString>(support.path()); };
  ChatService svc(env);
  const ChatThread t = makeThread(QStringLiteral("1718000000000_0a3f"), 10000);
  svc.store().addThread(std::make_unique<ChatThread>(t), kInMemory);
  // Until the file is on disk (a thread this large is written by the store's writer thread).
  for (auto _ : state) {
    // The edit changes nothing, so each pass saves the same content.
    testEdit(svc.store(), t.id, [](ChatThread&) {});
    svc.store().flushWrites();
  }
  state.counters["bytes"] = double(t.toJson().dump().size());
}
BENCHMARK(BM_SaveThread10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
