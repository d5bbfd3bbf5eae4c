// The app core's pure helpers (overlay addresses, languages, display names), the app log and
// the IPC client against a plain-socket stand-in of the service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <fstream>
#include <mutex>

#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/coordinator_client.h"
#include "app/core/detached.h"
#include "app/core/display_name.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/core/overlay_address.h"
#include "app/core/service_client.h"
#include "app/core/support_dir.h"
#include "support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using nlohmann::json;

// ---- overlay addresses

TEST(OverlayAddress, VirtualIdTexts) {
  struct Case {
    uint64_t vid;
    const char *ula, *display, *v4;
  } cases[] = {
      {0, "fd2f:9c0a:71e4:0:0:0:0:0", "fd2f:9c0a:71e4::", "100.64.0.0"},
      {0x0000000100000000ull | 0xff, "fd2f:9c0a:71e4:0:0:1:0:ff", "fd2f:9c0a:71e4::1:0:ff", "100.64.0.255"},
      {0x0001000200030004ull, "fd2f:9c0a:71e4:0:1:2:3:4", "fd2f:9c0a:71e4:0:1:2:3:4", "100.67.0.4"},
      {0x3FFFFF, "fd2f:9c0a:71e4:0:0:0:3f:ffff", "fd2f:9c0a:71e4::3f:ffff", "100.127.255.255"},
      {0x400000, "fd2f:9c0a:71e4:0:0:0:40:0", "fd2f:9c0a:71e4::40:0", "100.64.0.0"},
      {0xFFFFFFFFFFFFFFFFull, "fd2f:9c0a:71e4:0:ffff:ffff:ffff:ffff", "fd2f:9c0a:71e4:0:ffff:ffff:ffff:ffff",
       "100.127.255.255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vid);
    EXPECT_EQ(s(ulaForVid(c.vid)), c.ula);
    EXPECT_EQ(s(ulaDisplayForVid(c.vid)), c.display);
    EXPECT_EQ(s(overlayAddressFor(c.vid)), c.v4);
  }
}

TEST(OverlayAddress, CompressAndAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // equal runs: the left one
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"00AB:0001:0:2:3:4:5:6", "ab:1:0:2:3:4:5:6"},  // a single zero stays
      {"1:2:3:4:5:6:7", "1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"1:2:3:4:5:6:7:zz", "1:2:3:4:5:6:7:zz"},
      {"1::3:4:5:6:7:8", "1::3:4:5:6:7:8"},  // an empty group: unchanged
      {"1:2:3:4:5:6:7:0x1", "1:2:3:4:5:6:7:0x1"},
      {"1:2:3:4:5:6:7:10000", "1:2:3:4:5:6:7:10000"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(s(compressIpv6(QString::fromLatin1(in))), out) << in;
  EXPECT_EQ(s(u32ToDottedIpv4(0xC0A80102u)), "192.168.1.2");
  EXPECT_EQ(s(hostAuthority("100.64.0.9")), "100.64.0.9:9800");
  EXPECT_EQ(s(hostAuthority("fd2f:9c0a:71e4::9")), "[fd2f:9c0a:71e4::9]:9800");
  EXPECT_TRUE(isIpv6Literal("::1"));
  EXPECT_FALSE(isIpv6Literal("host"));
}

TEST(OverlayAddress, RemoteDeviceDerivedProperties) {
  const std::string zeros(64, '0');
  struct Case {
    json device;
    const char *overlay, *dial;
    bool hasKey, exit, mobile, ios, android, room;
  } cases[] = {
      {{{"virtual_id", 0}, {"ipv4", "0.0.0.0"}}, "100.64.0.0", "", false, false, false, false, false, false},
      {{{"virtual_id", 5}, {"ipv4", "100.64.0.9"}, {"wg_public_key", "ab"}, {"relay_role", 1}, {"os_info", "Windows 11"}},
       "100.64.0.9",
       "100.64.0.9",
       true,
       true,
       false,
       false,
       false,
       false},
      {{{"virtual_id", 5}, {"wg_public_key", zeros}, {"relay_role", 1}},
       "100.64.0.5",
       "fd2f:9c0a:71e4:0:0:0:0:5",
       false,
       false,
       false,
       false,
       false,
       false},
      {{{"virtual_id", 6}, {"wg_public_key", "ab"}, {"relay_role", 1}, {"os_info", "iOS 17"}},
       "100.64.0.6",
       "fd2f:9c0a:71e4:0:0:0:0:6",
       true,
       false,
       true,
       true,
       false,
       false},
      {{{"virtual_id", 7}, {"os_info", "ANDROID 14"}, {"shared_from_account", 3}, {"shared_origin", "room"}},
       "100.64.0.7",
       "fd2f:9c0a:71e4:0:0:0:0:7",
       false,
       false,
       true,
       false,
       true,
       true},
      {{{"virtual_id", 8}, {"shared_origin", "room"}},
       "100.64.0.8",
       "fd2f:9c0a:71e4:0:0:0:0:8",
       false,
       false,
       false,
       false,
       false,
       false},
      // Another account's device is dialled at its ULA, whatever IPv4 it shows.
      {{{"virtual_id", 9}, {"ipv4", "100.64.3.3"}, {"shared_from_account", 4}},
       "100.64.3.3",
       "fd2f:9c0a:71e4:0:0:0:0:9",
       false,
       false,
       false,
       false,
       false,
       false},
      {{{"virtual_id", 0}, {"ipv4", "100.64.3.4"}, {"shared_from_account", 4}},
       "100.64.3.4",
       "",
       false,
       false,
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.dump());
    RemoteDevice d = RemoteDevice::fromJson(c.device);
    EXPECT_EQ(s(d.overlayAddress()), c.overlay);
    EXPECT_EQ(s(d.dialAddress()), c.dial);
    EXPECT_EQ(d.hasWgKey(), c.hasKey);
    EXPECT_EQ(d.canBeExitNode(), c.exit);
    EXPECT_EQ(d.isMobileDevice(), c.mobile);
    EXPECT_EQ(d.isIOSDevice(), c.ios);
    EXPECT_EQ(d.isAndroidDevice(), c.android);
    EXPECT_EQ(d.reachViaRoom(), c.room);
  }
}

// ---- languages

TEST(Languages, TrFallbacks) {
  const i18n::MoreTexts zhOnly{.zh = "简"};
  const i18n::MoreTexts all{.zh = "简", .zhHant = "繁", .ja = "日"};
  struct Case {
    AppLang lang;
    const char *bare, *withZh, *withAll;
  } cases[] = {
      {AppLang::ko, "한", "한", "한"},     {AppLang::en, "en", "en", "en"}, {AppLang::zhHans, "en", "简", "简"},
      {AppLang::zhHant, "en", "简", "繁"}, {AppLang::ja, "en", "en", "日"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(s(appLangName(c.lang)));
    i18n::setCurrentLang(c.lang);
    EXPECT_EQ(s(i18n::tr("한", "en")), c.bare) << s(appLangName(c.lang));
    EXPECT_EQ(s(i18n::tr("한", "en", zhOnly)), c.withZh);
    EXPECT_EQ(s(i18n::tr("한", "en", all)), c.withAll);
    EXPECT_EQ(i18n::useKorean(), c.lang == AppLang::ko);
  }
}

TEST(Languages, PlatformNamesAndResolution) {
  const std::pair<const char*, AppLang> names[] = {
      {"ko_KR.UTF-8", AppLang::ko}, {"ja_JP", AppLang::ja},       {"zh-HK", AppLang::zhHant},
      {"zh_TW", AppLang::zhHant},   {"zh_Hant", AppLang::zhHant}, {"zh_MO", AppLang::zhHant},
      {"zh_CN", AppLang::zhHans},   {"de_DE", AppLang::en},       {"C", AppLang::en},
  };
  for (auto [n, lang] : names) EXPECT_EQ(i18n::langFromPlatformName(n), lang) << n;

  const auto supported = LocaleController::available();
  std::vector<std::string> order;
  for (const AppLocale& l : supported) order.push_back(s(LocaleController::encode(l)));
  EXPECT_EQ(order, (std::vector<std::string>{"ko", "en", "zh", "zh_Hant", "ja"}));

  auto resolve = [&](std::vector<const char*> sys) {
    std::vector<AppLocale> v;
    for (const char* n : sys) v.push_back(AppLocale::fromName(n));
    return s(LocaleController::encode(LocaleController::resolve(v, supported)));
  };
  EXPECT_EQ(resolve({"zh_Hant_TW"}), "zh_Hant");
  EXPECT_EQ(resolve({"zh_CN"}), "zh");
  EXPECT_EQ(resolve({"zh_HK"}), "zh");  // no script: simplified after resolution
  EXPECT_EQ(resolve({"ko_KR"}), "ko");
  EXPECT_EQ(resolve({"fr_FR", "ja_JP"}), "ja");
  EXPECT_EQ(resolve({"fr_FR"}), "en");
  EXPECT_EQ(s(LocaleController::encode(LocaleController::resolve(std::nullopt, supported))), "en");
  EXPECT_EQ(i18n::syncLangFromLocale(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan)),
            AppLang::zhHant);
  EXPECT_EQ(i18n::syncLangFromLocale(QLocale(QLocale::Chinese, QLocale::AnyScript, QLocale::AnyTerritory)),
            AppLang::zhHans);
  EXPECT_EQ(s(LocaleController::encode(AppLocale::fromName("iw"))), "he");
}

TEST(Languages, LocalePrefsFile) {
  TempDir dir;
  setSupportDirOverride(QString::fromStdString(dir.path()));
  const QString file = QString::fromStdString(dir.path() + "/locale_prefs.json");
  auto write = [&](const char* text) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"locale":"zh_Hant"})", "zh_Hant"},
      {R"({"locale":"ja"})", "ja"},
      {R"({"locale":"zh_TW"})", ""},
      {R"({"locale":"fr"})", ""},
      {R"({"locale":null})", ""},
      {R"({"locale":""})", ""},
  };
  for (auto [text, want] : cases) {
    LocaleController c;
    write(text);
    c.load();
    EXPECT_EQ(c.locale() ? s(LocaleController::encode(*c.locale())) : "", want) << text;
  }
  // A broken file or a wrong type leaves the choice as it was.
  LocaleController c;
  c.set(AppLocale{"ko", ""});
  EXPECT_EQ(read_text(dir.path() + "/locale_prefs.json"), R"({"locale":"ko"})");
  for (const char* bad : {"{", R"({"locale":5})", "[]"}) {
    write(bad);
    c.load();
    ASSERT_TRUE(c.locale()) << bad;
    EXPECT_EQ(s(c.locale()->language), "ko");
  }
  int changes = 0;
  QObject::connect(&c, &LocaleController::localeChanged, [&] { ++changes; });
  c.set(std::nullopt);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(read_text(dir.path() + "/locale_prefs.json"), R"({"locale":null})");
  setSupportDirOverride(std::nullopt);
}

// ---- display names

TEST(DisplayNames, ShortNamesAndWidths) {
  const std::pair<const char*, const char*> cases[] = {
      {"alexander@x.com", "alexan…"},
      {"kim@x.com", "kim"},
      {"@host", "@host"},
      {"  bo  @x", "bo"},
      {" @x", "@x"},
      {"abcdef", "abcdef"},
      {"abcdefg", "abcdef…"},
      {"김철수@x", "김철수"},
      {"김철수영", "김철수…"},
      {"ab漢字cd", "ab漢字…"},
      {"\u303F\u3040abcd", "\u303F\u3040abcd"},
      {"ｱｲｳｴｵ", "ｱｲｳｴｵ"},       // half-width katakana count 1
      {"ＡＢＣＤ", "ＡＢＣ…"},  // full-width forms count 2
  };
  for (auto [in, out] : cases) EXPECT_EQ(s(display_name::shortDisplayName(QString::fromUtf8(in))), out) << in;
  EXPECT_EQ(s(display_name::truncateToWidth("김철수영", 5)), "김철…");
  EXPECT_EQ(s(display_name::truncateToWidth("abcdefg", 6, false)), "abcdef");
  EXPECT_EQ(display_name::codePointWidth(0x1F600), 1);
  EXPECT_EQ(display_name::codePointWidth(0x115F), 2);
  EXPECT_EQ(display_name::codePointWidth(0x1160), 1);
}

TEST(DisplayNames, RoomNamesBotsAndBadges) {
  QStringList kims;
  for (int i = 0; i < 10; ++i) kims << QStringLiteral("kim@h%1").arg(i);
  const QStringList names = display_name::roomDisplayNames(kims);
  EXPECT_EQ(s(names[0]), "kim");
  EXPECT_EQ(s(names[1]), "kim2");
  EXPECT_EQ(s(names[2]), "kim3");
  EXPECT_EQ(s(names[9]), "kim10");
  const QStringList longs = display_name::roomDisplayNames({"alexander@a", "alexandra@b", "bob@c"});
  EXPECT_EQ(s(longs.join("|")), "alexan…|alexa2|bob");
  const QStringList tenLong = display_name::roomDisplayNames({"abcdefgh@1", "abcdefgh@2", "abcdefgh@3", "abcdefgh@4",
                                                              "abcdefgh@5", "abcdefgh@6", "abcdefgh@7", "abcdefgh@8",
                                                              "abcdefgh@9", "abcdefgh@10"});
  EXPECT_EQ(s(tenLong[9]), "abcd10");

  EXPECT_EQ(s(display_name::botDisplayName("alexander@x", "Claude")), "alexan…(Claude)");
  EXPECT_EQ(s(display_name::aiSourceBadge("mine", "  ")), "AI");
  EXPECT_EQ(s(display_name::aiSourceBadge("mine", " kim ")), "kim AI");
  EXPECT_EQ(s(display_name::aiSourceBadge("ext", "x")), "외부");
  EXPECT_EQ(s(display_name::aiSourceBadge("context", "x")), "컨텍스트");
  EXPECT_EQ(s(display_name::aiSourceBadge("other", "x")), "빌림");
  EXPECT_FALSE(display_name::displayBotBadge(std::nullopt, "kim(Claude)"));
  EXPECT_EQ(s(*display_name::displayBotBadge(QStringLiteral("외부"), "kim(Claude)")), "외부");
  EXPECT_EQ(s(*display_name::displayBotBadge(QStringLiteral("내 AI · 요약"), "kim(Claude)")), "Claude AI · 요약");
  EXPECT_EQ(s(*display_name::displayBotBadge(QStringLiteral("내 AI"), "kim")), "AI");
  EXPECT_EQ(s(*display_name::displayBotBadge(QStringLiteral("내 AI"), "a)b(c")), "AI");
}

// ---- app log

// A task started without waiting: its failure reaches the log with the caller's name; a task
// that ends well logs nothing.
TEST(Detached, FailureIsLoggedWithTheCallersName) {
  struct Case {
    std::function<QCoro::Task<int>()> task;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {[]() -> QCoro::Task<int> { co_return 1; }, {}},
      {[]() -> QCoro::Task<int> {
         co_await QCoro::sleepFor(std::chrono::milliseconds(1));
         throw AppError(QStringLiteral("no support folder"));
       },
       {"syncTick failed: Exception: no support folder"}},
      {[]() -> QCoro::Task<int> { throw std::runtime_error("host gone"); }, {"syncTick failed: host gone"}},
      {[]() -> QCoro::Task<int> { throw 7; }, {"syncTick failed: unknown error"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    bool ended = false;
    auto run = [&]() -> QCoro::Task<int> {
      struct End {
        bool& ended;
        ~End() { ended = true; }
      } end{ended};
      co_return co_await c.task();
    };
    detach(run(), QStringLiteral("syncTick"), [&](QString line) { lines.push_back(s(line)); });
    ASSERT_TRUE(waitWithEvents([&] { return ended; }, std::chrono::seconds(10)));
    EXPECT_EQ(lines, c.lines);
  }
}

class AppLogTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/qo_client.log"; }
  void makeFile(qint64 size) {
    QFile f(QString::fromStdString(file()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
  }
  AppLog makeLog(const ServiceClient* client = nullptr) {
    return AppLog([this] { return std::optional<QString>(QString::fromStdString(dir_.path())); }, client,
                  [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456)); });
  }
  TempDir dir_;
};

TEST_F(AppLogTest, SizeRuleAtTheFirstLine) {
  for (qint64 size : {AppLog::kMaxStartSize, AppLog::kMaxStartSize + 1}) {
    makeFile(size);
    AppLog log = makeLog();
    runTask(log.log("one"));
    const qint64 after = QFileInfo(QString::fromStdString(file())).size();
    const qint64 line = static_cast<qint64>(AppLog::stampedLine(std::chrono::system_clock::time_point(
                                                                    std::chrono::microseconds(1700000000123456)),
                                                                "one")
                                                .toUtf8()
                                                .size()) +
                        1;
    EXPECT_EQ(after, size == AppLog::kMaxStartSize ? size + line : line) << size;
    // Applied once per run: a later line does not empty the file again.
    runTask(log.log("two"));
    EXPECT_EQ(QFileInfo(QString::fromStdString(file())).size(), after + line);
  }
}

TEST_F(AppLogTest, StampOrderAndServiceCopies) {
  qputenv("TZ", "UTC");
  const auto at = [](int64_t us) { return std::chrono::system_clock::time_point(std::chrono::microseconds(us)); };
  EXPECT_EQ(s(AppLog::stampedLine(at(1741356309123000), "x")), "[2025-03-07T14:05:09.123] x");
  EXPECT_EQ(s(AppLog::stampedLine(at(1741356309123456), "x")), "[2025-03-07T14:05:09.123456] x");
  EXPECT_EQ(s(AppLog::stampedLine(at(1741356309000001), "x")), "[2025-03-07T14:05:09.000001] x");

  FakeIpcServer server([](const std::string&) { return std::string(R"({"ok":true})"); });
  ServiceClient client(IpcEndpoint{"127.0.0.1", server.port()});
  AppLog log = makeLog(&client);
  for (int i = 0; i < 5; ++i) log.log(QStringLiteral("line %1").arg(i));
  runTask(log.log("last"));
  const std::string text = read_text(file());
  EXPECT_EQ(text,
            "[2023-11-14T22:13:20.123456] line 0\n[2023-11-14T22:13:20.123456] line 1\n"
            "[2023-11-14T22:13:20.123456] line 2\n[2023-11-14T22:13:20.123456] line 3\n"
            "[2023-11-14T22:13:20.123456] line 4\n[2023-11-14T22:13:20.123456] last\n");
  ASSERT_TRUE(waitWithEvents([&] { return server.requests().size() == 6; }, std::chrono::seconds(5)));
  auto reqs = server.requests();
  std::sort(reqs.begin(), reqs.end());
  EXPECT_EQ(reqs.back(), R"({"cmd":"log","line":"line 4"})");
  EXPECT_EQ(reqs.front(), R"({"cmd":"log","line":"last"})");
}

TEST_F(AppLogTest, NoServiceOrNoFolder) {
  ServiceClient down(IpcEndpoint{"127.0.0.1", unusedLoopbackPort()});
  AppLog log = makeLog(&down);
  runTask(log.log("still written"));
  EXPECT_NE(read_text(file()).find("] still written\n"), std::string::npos);

  FakeIpcServer server([](const std::string&) { return std::string(R"({"ok":true})"); });
  ServiceClient client(IpcEndpoint{"127.0.0.1", server.port()});
  AppLog noFolder([] { return std::optional<QString>(); }, &client);
  runTask(noFolder.log("to the service only"));
  EXPECT_EQ(noFolder.ensure(), nullptr);
  EXPECT_TRUE(waitWithEvents([&] { return server.requests().size() == 1; }, std::chrono::seconds(5)));

  // A folder that is a file: file logging off for the run.
  const std::string notDir = dir_.path() + "/plain";
  std::ofstream(notDir) << "x";
  AppLog broken([&] { return std::optional<QString>(QString::fromStdString(notDir)); }, nullptr);
  runTask(broken.log("lost"));
  EXPECT_EQ(broken.ensure(), nullptr);
}

// ---- IPC client

namespace {

// What a call did: "ok" + a summary of its result, or the kind of error and its text.
template <class T>
QCoro::Task<std::string> outcome(QCoro::Task<T> t, std::function<std::string(const T&)> show) {
  try {
    T v = co_await std::move(t);
    co_return "ok " + show(v);
  } catch (const IpcSocketError& e) {
    co_return "socket";
  } catch (const ReplyFormatError& e) {
    co_return "format";
  } catch (const ShareRegisterException& e) {
    co_return std::string("share ") + e.what();
  } catch (const TalkProjectMissing& e) {
    co_return std::string(e.what());
  } catch (const AppError& e) {
    co_return "error " + s(e.message());
  }
}

QCoro::Task<std::string> outcome(QCoro::Task<void> t) {
  try {
    co_await std::move(t);
    co_return "ok";
  } catch (const IpcSocketError& e) {
    co_return "socket";
  } catch (const ReplyFormatError& e) {
    co_return "format";
  } catch (const ShareRegisterException& e) {
    co_return std::string("share ") + e.what();
  } catch (const AppError& e) {
    co_return "error " + s(e.message());
  }
}

std::string yes(bool b) { return b ? "true" : "false"; }

using Call = std::function<QCoro::Task<std::string>(const ServiceClient&)>;

struct Row {
  const char* name;
  const char* request;  // exact text on the wire; "" when nothing is sent
  Call call;
  const char* okFalse;  // outcome for {"ok":false,"error":"boom"}
  const char* refused;  // outcome with no service
};

std::vector<Row> rows() {
  auto vd = [](auto f) -> Call { return [f](const ServiceClient& c) { return outcome(f(c)); }; };
  return {
      {"log", R"({"cmd":"log","line":"hi \"x\""})", vd([](auto& c) { return c.sendLog("hi \"x\""); }), "ok", "ok"},
      {"get_status", R"({"cmd":"get_status"})",
       [](const ServiceClient& c) {
         return outcome<TunnelStatus>(c.getStatus(), [](auto& t) { return yes(t.tunnelActive); });
       },
       "ok false", "socket"},
      {"is_running", R"({"cmd":"get_status"})",
       [](const ServiceClient& c) { return outcome<bool>(c.isServiceRunning(), yes); }, "ok true", "ok false"},
      {"get_wg_info", R"({"cmd":"get_wg_info"})",
       [](const ServiceClient& c) { return outcome<WgInfo>(c.getWgInfo(), [](auto& w) { return s(w.wgPublicKey); }); },
       "error get_wg_info failed: boom", "socket"},
      {"start_tunnel", R"({"cmd":"start_tunnel","virtual_id":7,"wintun_dll_path":"C:\\w.dll","my_ipv4":"100.64.0.7"})",
       [](const ServiceClient& c) {
         return outcome<TunnelStartResult>(c.startTunnel(7, "C:\\w.dll", "100.64.0.7"),
                                           [](auto& r) { return yes(r.ok) + " " + s(r.error.value_or("-")); });
       },
       "ok false boom", "socket"},
      {"stop_tunnel", R"({"cmd":"stop_tunnel"})", vd([](auto& c) { return c.stopTunnel(); }), "ok", "ok"},
      {"set_peers",
       R"({"cmd":"set_peers","peers":[{"virtual_id":4294967295,"wg_public_key":"k","endpoints":["1.2.3.4:5"],"ipv4":"100.64.0.9","my_source_ipv4":"100.64.0.1","live":true}]})",
       vd([](auto& c) {
         PeerConfig p{4294967295ull, "k", {"1.2.3.4:5"}, "100.64.0.9", "100.64.0.1", true};
         return c.setPeers({p});
       }),
       "error set_peers failed: boom", "socket"},
      {"set_relay_candidates",
       R"({"cmd":"set_relay_candidates","candidates":[{"address":"1.2.3.4:443","transport_mode":1,"cert_fp":"ab"}]})",
       vd([](auto& c) {
         return c.setRelayCandidates(ordered_json::array({RelayCandidate{"1.2.3.4:443", 1, "ab"}.toJson()}));
       }),
       "ok", "ok"},
      {"set_relay_allowlist", R"({"cmd":"set_relay_allowlist","own":["aa"],"grants":[]})", vd([](auto& c) {
         ordered_json a = ordered_json::object();
         a["own"] = {"aa"};
         a["grants"] = ordered_json::array();
         return c.setRelayAllowlist(a);
       }),
       "ok", "ok"},
      {"set_guest_caps", R"({"cmd":"set_guest_caps","caps":[{"addr":"100.64.0.2","capabilities":9}]})", vd([](auto& c) {
         ordered_json e = ordered_json::object();
         e["addr"] = "100.64.0.2";
         e["capabilities"] = 9;
         return c.setGuestCaps(ordered_json::array({e}));
       }),
       "error set_guest_caps failed: boom", "socket"},
      {"set_folder_acl", R"({"cmd":"set_folder_acl","addr_accounts":[1],"acl":[2],"files":[3],"rooms":[4]})",
       vd([](auto& c) { return c.setFolderAcl({2}, {1}, {3}, {4}); }), "error set_folder_acl failed: boom", "socket"},
      {"set_exit_gateway", R"({"cmd":"set_exit_gateway","enabled":true})",
       vd([](auto& c) { return c.setExitGateway(true); }), "error set_exit_gateway failed: boom", "socket"},
      {"set_vpn_consume", R"({"cmd":"set_vpn_consume","exit_virtual_id":null})",
       vd([](auto& c) { return c.setVpnConsume(std::nullopt); }), "error set_vpn_consume failed: boom", "socket"},
      {"set_vpn_consume 12", R"({"cmd":"set_vpn_consume","exit_virtual_id":12})",
       vd([](auto& c) { return c.setVpnConsume(12); }), "error set_vpn_consume failed: boom", "socket"},
      {"install_exit_capability", R"({"cmd":"install_exit_capability"})",
       [](const ServiceClient& c) { return outcome<bool>(c.installExitCapability(), yes); },
       "error install_exit_capability failed: boom", "socket"},
      {"share_list", R"({"cmd":"share_list"})",
       [](const ServiceClient& c) {
         return outcome<std::vector<ShareFolder>>(c.shareList(), [](auto& v) { return std::to_string(v.size()); });
       },
       "ok 0", "ok 0"},
      {"share_register",
       R"({"cmd":"share_register","path":"/p","peers":"account","listen":"","user":"u","pass":"pw","origin":"user"})",
       vd([](auto& c) { return c.shareRegister("/p", "u", "pw", "user"); }), "share boom", "socket"},
      {"share_remove", R"({"cmd":"share_remove","path":"/p"})",
       [](const ServiceClient& c) {
         return outcome<std::optional<QString>>(c.shareRemove("/p"),
                                                [](auto& r) { return r ? "refused " + s(*r) : std::string("kept"); });
       },
       "ok refused boom", "ok kept"},
      {"talk_status", R"({"cmd":"talk_status","root":"/r"})",
       [](const ServiceClient& c) {
         return outcome<std::optional<TalkProject>>(c.talkStatus("/r"), [](auto& p) { return p ? "project" : "null"; });
       },
       "TalkProjectMissing: boom", "ok null"},
      {"talk_register",
       R"({"cmd":"talk_register","root":"/r","role":"ro","device":"d","project":"pr","peers":"","listen":"l","sync_peers":"sp","ai_command":"ai"})",
       vd([](auto& c) { return c.talkRegister("/r", "ro", "d", "pr", "l", "sp", "ai"); }),
       "error talk_register failed: boom", "socket"},
      {"talk_pending", R"({"cmd":"talk_pending"})",
       [](const ServiceClient& c) {
         return outcome<std::optional<TalkPendingJob>>(c.talkPending(), [](auto& p) { return p ? s(p->job) : "null"; });
       },
       "ok null", "ok null"},
      {"talk_submit_result", R"({"cmd":"talk_submit_result","job":"j","status":"st","verdict":"v","body":"b"})",
       vd([](auto& c) { return c.talkSubmitResult("j", "st", "v", "b"); }), "ok", "ok"},
      {"talk_room_deleted", R"({"cmd":"talk_room_deleted","thread":"t1"})",
       vd([](auto& c) { return c.talkRoomDeleted("t1"); }), "error talk_room_deleted failed: boom", "socket"},
      {"talk_room_deleted empty", "", vd([](auto& c) { return c.talkRoomDeleted(""); }), "ok", "ok"},
      {"get_backup_status", R"({"cmd":"get_backup_status"})",
       [](const ServiceClient& c) { return outcome<json>(c.getBackupStatus(), [](auto& j) { return j.dump(); }); },
       R"(ok {"error":"boom","ok":false})", "socket"},
      {"set_backup_config", R"({"cmd":"set_backup_config","config":{"enabled":true}})", vd([](auto& c) {
         ordered_json cfg = ordered_json::object();
         cfg["enabled"] = true;
         return c.setBackupConfig(cfg);
       }),
       "error set_backup_config failed: boom", "socket"},
      {"backup_now", R"({"cmd":"backup_now"})", vd([](auto& c) { return c.backupNow(); }),
       "error backup_now failed: boom", "socket"},
      {"query_backup_index", R"({"cmd":"query_backup_index","query":"q","limit":200})",
       [](const ServiceClient& c) {
         return outcome<std::vector<json>>(c.queryBackupIndex("q"), [](auto& v) { return std::to_string(v.size()); });
       },
       "ok 0", "socket"},
  };
}

class IpcClient : public ::testing::Test {
 protected:
  IpcClient()
      : server_([this](const std::string&) {
          std::lock_guard<std::mutex> lock(mu_);
          return reply_;
        }),
        client_(IpcEndpoint{"127.0.0.1", server_.port()}) {}
  void answer(std::string r) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(r);
  }
  std::string run(const Call& c) { return runTask(c(client_)); }

  std::mutex mu_;
  std::string reply_ = R"({"ok":true})";
  FakeIpcServer server_;
  ServiceClient client_;
};

}  // namespace

TEST_F(IpcClient, EveryCommandsTextAndFailureRule) {
  answer(R"({"ok":false,"error":"boom"})");
  size_t sent = 0;
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.call), r.okFalse);
    if (*r.request) ++sent;
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), sent);
    if (*r.request) {
      EXPECT_EQ(reqs.back(), r.request);
    }
  }
  ServiceClient down(IpcEndpoint{"127.0.0.1", unusedLoopbackPort()});
  for (const Row& r : rows()) EXPECT_EQ(runTask(r.call(down)), r.refused) << r.name;
}

TEST_F(IpcClient, ErrorTextsAndMalformedReplies) {
  auto setPeers = [](const ServiceClient& c) { return outcome(c.setPeers({})); };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ok":false})", "error set_peers failed: null"},
      {R"({"ok":"true","error":"x"})", "error set_peers failed: x"},
      {R"({"error":7})", "error set_peers failed: 7"},
      {R"({"ok":true})", "ok"},
      {"", "format"},
      {"[1]", "format"},
      {R"({"ok":true} x)", "format"},
      {"{\"ok\":true,\"e\":\"\xff\"}", "format"},
  };
  for (auto [reply, want] : cases) {
    answer(reply);
    EXPECT_EQ(run(setPeers), want) << reply;
  }
  // Hidden where the table says so: an empty list, null, false.
  answer("not json");
  EXPECT_EQ(run(rows()[2].call), "ok false");  // isServiceRunning
  EXPECT_EQ(run(rows()[15].call), "ok 0");     // shareList
  EXPECT_EQ(run(rows()[18].call), "ok null");  // talkStatus
  EXPECT_EQ(run(rows()[20].call), "ok null");  // talkPending
  EXPECT_EQ(run(rows()[0].call), "ok");        // sendLog
}

TEST_F(IpcClient, TypedReaders) {
  answer(R"({"registered":true,"virtual_id":5,"tunnel_active":true,"address":"100.64.0.5","error":null,
             "exit_gateway_enabled":false,"vpn_consume_vid":null,"peers":[{"virtual_id":9,"state":"up",
             "silent_secs":null,"path":"direct","traffic":{}}],"conflicting_sources":["x"]})");
  TunnelStatus t = runTask(client_.getStatus());
  EXPECT_TRUE(t.tunnelActive);
  EXPECT_EQ(s(*t.address), "100.64.0.5");
  EXPECT_EQ(t.serviceVersion, 0);
  EXPECT_TRUE(t.exitCapabilityAvailable);
  EXPECT_FALSE(t.vpnConsumeVid);
  ASSERT_EQ(t.peers.size(), 1u);
  EXPECT_EQ(t.peers[0].virtualId, 9u);
  EXPECT_EQ(s(t.conflictingSources.join(",")), "x");
  for (const char* bad : {R"({"tunnel_active":1})", R"({"peers":[{"state":3}]})", R"({"registered":"yes"})",
                          R"({"peers":[{"silent_secs":"1"}]})", R"({"service_version":1.5})"}) {
    answer(bad);
    EXPECT_EQ(run([](auto& c) { return outcome<TunnelStatus>(c.getStatus(), [](auto&) { return ""; }); }), "format")
        << bad;
  }

  auto wg = [](const ServiceClient& c) {
    return outcome<WgInfo>(c.getWgInfo(), [](auto& w) {
      return s(w.wgPublicKey) + "|" + s(w.candidates.join(",")) + "|" + std::to_string(w.reachabilityGrade) + "|" +
             std::to_string(w.relay443Port) + "|" + s(w.relay443CertFp);
    });
  };
  const std::pair<const char*, const char*> wgCases[] = {
      {R"({"ok":true,"wg_public_key":"k","candidates":["1.2.3.4:5"],"udp_port":51820,"reachability_grade":2,
           "relay_443_port":443,"relay_443_cert_fp":"fp"})",
       "ok k|1.2.3.4:5|2|443|fp"},
      {R"({"ok":true,"wg_public_key":"k","udp_port":1})", "ok k||0|0|"},
      {R"({"ok":true,"udp_port":1})", "format"},
      {R"({"ok":true,"wg_public_key":"k"})", "format"},
      {R"({"ok":true,"wg_public_key":"k","udp_port":"1"})", "format"},
  };
  for (auto [reply, want] : wgCases) {
    answer(reply);
    EXPECT_EQ(run(wg), want) << reply;
  }

  answer(R"({"ok":true,"shares":[{"path":"C:\\Data\\Alpha\\","name":"","files":3,"peers":[],"listen":"",
             "connected":[{"ip":"1.2.3.4","secs_ago":5}],"owner":"o"},{"path":"/x/y","name":"Named","origin":"app",
             "received":true,"online":false},{"path":"///"}]})");
  auto shares = runTask(client_.shareList());
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(s(shares[0].name()), "Alpha");
  EXPECT_EQ(s(shares[0].origin), "legacy");
  EXPECT_EQ(shares[0].files, 3);
  EXPECT_TRUE(shares[0].online);
  EXPECT_EQ(s(shares[1].name()), "Named");
  EXPECT_TRUE(shares[1].received);
  EXPECT_FALSE(shares[1].online);
  EXPECT_EQ(s(shares[2].name()), "///");
  answer(R"({"ok":true,"shares":[{"path":"/a","connected":[{"ip":1}]}]})");
  EXPECT_TRUE(runTask(client_.shareList()).empty());

  answer(R"({"ok":true,"device":"d","jobs":[{"id":"1","pending":["a","b"],"to":["x"],
             "thread":[{"author":"a","ts":5}]}],"history":[],"archived":2,"connected":[]})");
  auto project = runTask(client_.talkStatus("/r"));
  ASSERT_TRUE(project);
  ASSERT_EQ(project->jobs.size(), 1u);
  EXPECT_EQ(project->jobs[0].pending.size(), 2);
  answer(R"({"ok":true,"jobs":[{"pending":[1]}]})");
  EXPECT_EQ(run([](auto& c) {
              return outcome<std::optional<TalkProject>>(c.talkStatus("/r"), [](auto&) { return ""; });
            }),
            "format");
  answer(R"({"ok":false})");
  EXPECT_EQ(run([](auto& c) {
              return outcome<std::optional<TalkProject>>(c.talkStatus("/r"), [](auto&) { return ""; });
            }),
            "TalkProjectMissing: no project at root");

  const std::pair<const char*, const char*> pending[] = {
      {R"({"ok":true,"job":"j1","job_dir":"/d","command":"c"})", "j1 c"},
      {R"({"ok":true,"job":"j1"})", "j1 "},
      {R"({"ok":true,"job":""})", "null"},
      {R"({"ok":true,"job":5})", "null"},
      {R"({"ok":false,"job":"j1"})", "null"},
  };
  for (auto [reply, want] : pending) {
    answer(reply);
    auto p = runTask(client_.talkPending());
    EXPECT_EQ(p ? s(p->job) + " " + s(p->command) : "null", want) << reply;
  }

  answer(R"({"ok":false})");
  try {
    runTask(client_.shareRegister("/p", "", "", "user"));
    ADD_FAILURE();
  } catch (const ShareRegisterException& e) {
    EXPECT_EQ(s(e.error()), "unknown");
  }
  for (auto [text, un, drive, creds] :
       {std::tuple{"unreachable: host", true, false, false}, std::tuple{"drive_letter_not_visible", false, true, false},
        std::tuple{"need_credentials x", false, false, true}}) {
    ShareRegisterException e(text);
    EXPECT_EQ(e.unreachable(), un);
    EXPECT_EQ(e.driveLetterNotVisible(), drive);
    EXPECT_EQ(e.needsCredentials(), creds);
  }
  answer(R"({"ok":true,"restart_required":true})");
  EXPECT_TRUE(runTask(client_.installExitCapability()));
  answer(R"({"ok":true,"total":1,"rows":[{"root":"r"}]})");
  EXPECT_EQ(runTask(client_.queryBackupIndex("q")).size(), 1u);
  answer(R"({"ok":true,"rows":[1]})");
  EXPECT_EQ(run([](auto& c) { return outcome<std::vector<json>>(c.queryBackupIndex("q"), [](auto&) { return ""; }); }),
            "format");
  EXPECT_EQ(s(errorText(AppError("set_vpn_consume failed: x"))), "Exception: set_vpn_consume failed: x");
}

TEST_F(IpcClient, ConcurrentCallsAndConnectTimeout) {
  answer(R"({"ok":true})");
  std::vector<QCoro::Task<bool>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(client_.isServiceRunning());
  int running = 0;
  for (auto& c : calls) running += runTask(std::move(c)) ? 1 : 0;
  EXPECT_EQ(running, 20);
  EXPECT_EQ(server_.connections(), 20u);

  // A listener whose backlog is full never completes the handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  const uint16_t port = ntohs(a.sin_port);
  ServiceClient stuck(IpcEndpoint{"127.0.0.1", port, 300});
  try {
    runTask(stuck.getWgInfo());
    ADD_FAILURE() << "no time-out";
  } catch (const IpcSocketError& e) {
    EXPECT_EQ(s(e.message()), "Connection timed out, host: 127.0.0.1, port: " + std::to_string(port));
  }
  for (int c : fillers) ::close(c);
  ::close(fd);
}
