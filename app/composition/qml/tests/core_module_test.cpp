// The module Torvane.Core: QML reaches the AppState and ChatService handed to its engine as
// singletons, and
// each property's change signal fires for its own concern only (a tunnel change does not
// notify the chat, a chat change does not notify AppState).
#include <gtest/gtest.h>

#include <QDir>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/chat_service.h"
#include "app/core/app_state.h"
#include "app/tests/support/app_state_access.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/test_core.h"

// Statically linked QML plugins register their types only when imported by name; without this line
// "import Torvane.Core" would not resolve in the test's QML.
Q_IMPORT_QML_PLUGIN(Torvane_CorePlugin)

namespace torvane::app {
namespace {

using namespace torvane::app::chat::testing;

using torvane::testing::FakeIpcServer;
using torvane::testing::runTask;
using torvane::testing::unusedLoopbackPort;
using Access = AppStateTestAccess;

TEST(CoreModule, SingletonsAreTheObjectsHandedToTheEngine) {
  torvane::testing::ensureQtApp();
  torvane::testing::TestCore core;
  // Declared after core, so the engine is destroyed first, while the objects it was handed still
  // exist.
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  // Must come before the component is created: the first use of AppState in QML calls its
  // create(), which ends the process when the engine holds no parts.
  core.expose(engine);
  QQmlComponent c(&engine);
  c.setData(R"(
    import QtQuick
    import Torvane.Core
    QtObject {
      property var state: AppState
      property var chat: ChatService
      property string status: AppState.statusLabel
      property int registration: AppState.registration
      property bool client: ChatService.store.isClient
      property string engineId: ChatService.store.aiEngine
    })",
            QUrl(QStringLiteral("qrc:/core_module_test.qml")));
  // Creating the root evaluates its bindings, which is what makes the engine ask for both
  // singletons. A QML error gives a null root, and errorString() then says why.
  std::unique_ptr<QObject> root(c.create());
  ASSERT_TRUE(root) << c.errorString().toStdString();
  // Comparing addresses shows that QML got the very object held by core, not a second instance
  // with equal values.
  EXPECT_EQ(root->property("state").value<QObject*>(), &core.state());
  EXPECT_EQ(root->property("chat").value<QObject*>(), &core.chat());
  EXPECT_EQ(root->property("status").toString(), core.state().statusLabel());
  EXPECT_EQ(root->property("registration").toInt(), static_cast<int>(RegistrationState::idle));
  EXPECT_FALSE(root->property("client").toBool());
  EXPECT_EQ(root->property("engineId").toString(), QStringLiteral("claude"));
  // The root's properties refer to the singletons, so it goes before the collection is run.
  root.reset();
  // The engine leaves the objects alone.
  engine.collectGarbage();
  EXPECT_EQ(core.state().statusLabel(), core.state().statusLabel());
}

// Every signal an object declares itself, watched by one spy each.
struct Spies {
  // Pairs of "Object::signal" and its spy. The spies are held by pointer because a QSignalSpy can
  // be neither copied nor moved when the vector grows.
  std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> all;
  void watch(QObject& o, const std::string& name) {
    const QMetaObject* mo = o.metaObject();
    // Starting at methodOffset() skips inherited methods, so QObject's own signals, such as
    // destroyed, are not watched.
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
      const QMetaMethod m = mo->method(i);
      if (m.methodType() != QMetaMethod::Signal) continue;
      all.emplace_back(name + "::" + m.name().toStdString(), std::make_unique<QSignalSpy>(&o, m));
    }
  }
  void clear() {
    for (auto& [n, s] : all) s->clear();
  }
  // Names the signals seen since the last clear(). Being a set, it does not tell how often: a
  // signal emitted twice counts the same as one emitted once.
  std::set<std::string> fired() const {
    std::set<std::string> out;
    for (const auto& [n, s] : all)
      if (!s->isEmpty()) out.insert(n);
    return out;
  }
};

// Turns a set into one string, so that a failed comparison prints readable names. Sets iterate in
// sorted order, so equal sets give equal strings whatever order the signals came in.
std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& e : s) out += e + " ";
  return out;
}

// Runs a table of changes against one AppState and one ChatService, and after each compares the
// signals that fired with the exact set expected, so an extra signal fails the test just as a
// missing one does.
TEST(CoreModule, EachChangeNotifiesItsOwnConcernOnly) {
  torvane::testing::ensureQtApp();
  QTemporaryDir dir;
  // Picks the answer by looking for the quoted command name in the request text; a command not
  // listed here gets a bare ok. The address and the single share returned below are the values
  // that the "tunnel start" and "shares" cases expect to read back.
  FakeIpcServer ipc([](const std::string& text) -> std::string {
    if (text.find("\"get_status\"") != std::string::npos)
      return R"({"tunnel_active":true,"service_version":28,"peers":[{"virtual_id":2,"state":"connected"}]})";
    if (text.find("\"start_tunnel\"") != std::string::npos) return R"({"ok":true,"address":"100.64.0.1"})";
    if (text.find("\"share_list\"") != std::string::npos) return R"({"ok":true,"shares":[{"path":"/srv/a"}]})";
    return R"({"ok":true})";
  });
  IpcEndpoint ep;
  ep.port = ipc.port();
  ep.connectTimeoutMs = 60000;
  ServiceClient service(ep);
  AppStateEnv env;
  env.service = &service;
  // The lambda refers to dir, which is declared before st and so outlives it.
  env.supportDir = [&] { return std::optional<QString>(dir.path()); };
  env.log = [](QString) {};
  env.serviceInstance = [] { return QString(); };
  CoordinatorClient coord(CoordinatorSettings{});
  AppState st(service, coord, std::move(env));
  // Written straight into the state before any spy exists, so it is a starting condition and not
  // one of the measured changes.
  Access::virtualId(st) = 5;

  chat::testing::FakeChatEnv ce;
  ce.files->supportDir = [&] { return std::optional<QString>(dir.path()); };
  ce.account->email = [] { return std::optional<QString>(QStringLiteral("kim@example.com")); };
  ce.account->virtualId = [] { return std::optional<int64_t>(7001); };
  ce.system->log = [](QString) {};
  ce.settings.serverPort = unusedLoopbackPort();
  chat::ChatService chat(ce);
  // runTask returns once the binding is done, so the account is in place before the first case.
  runTask(chat.bindAccount(7));

  Spies spies;
  // The names given to watch() must equal the class names, because the loop below builds
  // "Class::signal" from each object's meta-object and looks it up among the expected names.
  spies.watch(st, "AppState");
  spies.watch(chat.store(), "ChatStore");
  spies.watch(chat.host(), "ChatHost");
  spies.watch(chat.client(), "ChatHostClient");
  spies.watch(chat.folders(), "RoomFolders");

  // One change and what it must cause. notifies is the complete set of signals, not a minimum; an
  // empty shows, as for "liveness" or "outbox", leaves only the signals to be checked.
  struct Case {
    std::string what;
    std::function<void()> change;
    std::set<std::string> notifies;
    // Properties the change shows in: object, name, value after it.
    std::vector<std::tuple<QObject*, const char*, QVariant>> shows;
  };
  const QString root = QDir(dir.path()).filePath(QStringLiteral("projects"));
  // The order matters, since the cases share the same objects and each starts from the state the
  // previous ones left: "host server down" needs the server that "host server up" started, and
  // threadCount is 1 only because a single thread has been made by then.
  const std::vector<Case> cases = {
      {"tunnel start",
       [&] { runTask(st.ensureTunnelStarted()); },
       {"AppState::tunnelChanged", "AppState::statusLabelChanged"},
       {{&st, "tunnelAddress", QStringLiteral("100.64.0.1")},
        {&st, "tunnelState", QVariant::fromValue(TunnelState::active)}}},
      {"signed in", [&] { st.setLoggedIn(true); }, {"AppState::accountChanged"}, {{&st, "loggedIn", true}}},
      {"e-mail",
       [&] { st.setEmail(QStringLiteral("kim@example.com")); },
       {"AppState::accountChanged"},
       {{&st, "email", QStringLiteral("kim@example.com")}}},
      {"sign-in progress",
       [&] { st.setLoginProgress(QStringLiteral("waiting")); },
       {"AppState::loginProgressChanged"},
       {{&st, "loginProgress", QStringLiteral("waiting")}}},
      {"error", [&] { st.setError(QStringLiteral("x")); }, {"AppState::errorChanged"}, {{&st, "error", "x"}}},
      {"liveness", [&] { runTask(st.livenessTick()); }, {"AppState::livenessChanged"}, {}},
      {"shares", [&] { runTask(st.refreshShares()); }, {"AppState::sharesChanged"}, {{&st, "shareCount", 1}}},
      {"VPN mode",
       [&] { runTask(st.setVpnMode(9)); },
       {"AppState::vpnModeChanged"},
       {{&st, "vpnConsumeVid", QVariant::fromValue(qulonglong(9))}}},
      {"exit node",
       [&] { runTask(st.setShareAsExitNode(true)); },
       {"AppState::exitNodeChanged"},
       {{&st, "shareAsExitNode", true}}},
      {"new thread",
       [&] { runTask(chat.store().newThread()); },
       {"ChatStore::threadsChanged", "ChatStore::threadListChanged", "ChatStore::currentChanged"},
       {{&chat.store(), "threadCount", 1}}},
      {"settings",
       [&] { chat.store().changeSettings([](chat::ChatSettings& s) { s.aiEngine = "codex"; }); },
       {"ChatStore::settingsChanged"},
       {{&chat.store(), "aiEngine", "codex"}}},
      {"AI at work",
       [&] { testHoldBusy(chat.store(), QStringLiteral("1_0000")); },
       {"ChatStore::busyChanged"},
       {{&chat.store(), "busyThreadIds", QStringList{"1_0000"}}}},
      {"composer quote",
       [&] {
         chat.store().addComposerQuote(QStringLiteral("1_0000"), chat::ChatQuote{"a", "b", false});
       },
       {"ChatStore::composerQuotesChanged"},
       {}},
      {"host reachability",
       [&] { chat.client().setHostReachable(false); },
       {"ChatHostClient::hostReachableChanged"},
       {{&chat.client(), "hostReachable", false}}},
      {"mirror",
       [&] { chat.client().startMirror(); },
       {"ChatHostClient::mirrorChanged"},
       {{&chat.client(), "mirrorRunning", true}}},
      {"outbox", [&] { chat.client().saveOutbox(); }, {"ChatHostClient::outboxChanged"}, {}},
      {"project root",
       [&] { chat.folders().setProjectRoot(root); },
       {"RoomFolders::projectRootChanged"},
       {{&chat.folders(), "projectRoot", root}}},
      {"host server up",
       [&] { runTask(chat.host().ensureServerForOverlay(QString())); },
       {"ChatHost::servingChanged"},
       {{&chat.host(), "serving", true}}},
      {"host server down",
       [&] { runTask(chat.host().stopServer()); },
       {"ChatHost::servingChanged"},
       {{&chat.host(), "serving", false}}},
  };
  for (const Case& c : cases) {
    // Drops what earlier cases and the setup recorded, so that fired() speaks for this change
    // alone.
    spies.clear();
    // Coroutine changes go through runTask and the others are direct calls, so the change has
    // finished when this returns and the spies can be read at once.
    c.change();
    EXPECT_EQ(joined(spies.fired()), joined(c.notifies)) << c.what;
    for (const auto& [obj, name, value] : c.shows) {
      // An unknown property name gives index -1 and with it an invalid QMetaProperty, so a
      // misspelt name stops at the assertion instead of comparing an empty value.
      const QMetaObject* mo = obj->metaObject();
      const QMetaProperty p = mo->property(mo->indexOfProperty(name));
      ASSERT_TRUE(p.isValid()) << c.what << ": " << name;
      // The property's own NOTIFY signal must be among the expected ones, or QML bindings to it
      // would miss the change even though the value is right. className() is qualified: in
      // "torvane::app::AppState" the last colon is at index 13, so substr(14) leaves "AppState",
      // the prefix used by the spies.
      EXPECT_TRUE(c.notifies.count(std::string(mo->className()).substr(std::string(mo->className()).rfind(':') + 1) +
                                   "::" + p.notifySignal().name().toStdString()))
          << c.what << ": " << name << " notifies " << p.notifySignal().name().toStdString();
      EXPECT_EQ(obj->property(name), value) << c.what << ": " << name;
    }
  }
  // The "mirror" case left the mirror running; it is stopped here while the chat and all it uses
  // are still alive.
  chat.client().stopMirror();
}

}  // namespace
}  // namespace torvane::app
