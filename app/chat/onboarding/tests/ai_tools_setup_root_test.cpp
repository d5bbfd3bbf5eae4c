// The AI tools set-up: its pure steps on fixture text, and whole runs against a Node.js download
// site on loopback inside a network namespace of the test's own (a signed fake tarball, real npm
// installing a packed fake engine into a temporary prefix, a stand-in terminal for sign-in).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <map>

#include "common/testing/checkout.h"
#include "app/chat/onboarding/ai_tools_setup.h"
#include "app/chat/onboarding/tests/support/onboarding_test_util.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/local_user.h"
#include "common/testing/netns.h"

namespace torvane::app {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::runTask;
using testing::readFile;
using testing::run;
using testing::waitUntil;
using testing::writeFile;

// The fixture mixes CRLF line ends, a key path line and data that holds a space, so the parser has
// to skip the path and keep "2025-03-14 09:15" whole instead of cutting it at the first blank.
TEST(AiToolsSetup, TheRequestTextAndItsFlags) {
  const QString text =
      "\r\nHKEY_LOCAL_MACHINE\\Software\\Torvane\\Setup\r\n"
      "    SetupStamp    REG_SZ    2025-03-14 09:15\r\n"
      "    InstallNode    REG_DWORD    0x1\r\n"
      "    InstallCodex    REG_SZ    0X1A\r\n"
      "    InstallClaude    REG_SZ    yes\r\n"
      "    InstallClaude    REG_SZ    0x0\r\n\r\n";
  const auto values = parseRegQuery(text);
  EXPECT_EQ(values.value("SetupStamp"), "2025-03-14 09:15");
  // Five value lines give four entries because InstallClaude appears twice and a map holds one
  // value per name. Whichever of its two lines is kept, "yes" or 0x0, the flag comes out false.
  EXPECT_EQ(values.size(), 4);
  const auto r = aiToolsRequestFrom(values);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->installNode && r->installCodex);
  EXPECT_FALSE(r->installClaude);
  // A flag is judged by its number, not by being present: 0X1A is 26 and so set, with the capital
  // X accepted, -3 is set because it is not zero, and "yes" is no integer and so unset.
  const std::pair<const char*, bool> flags[] = {{"0x1", true}, {"1", true},    {"0X1A", true}, {"0x0", false},
                                                {"0", false},  {"yes", false}, {"", false},    {"-3", true}};
  for (const auto& [data, want] : flags) EXPECT_EQ(regFlag(data), want) << data;
  // A request without stamp data is no request at all, even with InstallNode set, since the stamp
  // is what the done file is matched against.
  EXPECT_FALSE(aiToolsRequestFrom(parseRegQuery("    SetupStamp    REG_SZ    \n    InstallNode    REG_SZ    1\n")));
}

// Covers the functions that need neither files nor a network: the plan, the sign-in file paths,
// and the choice of engines that still need a sign-in.
TEST(AiToolsSetup, PlansAndSignInFiles) {
  using S = AiToolStepState;
  struct Case {
    const char* name;
    AiToolsRequest r;
    bool claude, codex, node;
    // Expected steps in plan order. A step that should not be planned is simply absent, as "node"
    // is in the second case, where Node.js was already found.
    std::vector<std::pair<QString, S>> want;
  };
  // The third case has engines wanted while Node.js is neither found nor requested. The plan
  // itself marks both as failed, before anything runs, and adds no node step.
  const Case cases[] = {
      {"all wanted, nothing there",
       {"s", true, true, true},
       false,
       false,
       false,
       {{"node", S::pending}, {"codex", S::pending}, {"claude", S::pending}}},
      {"node found, codex installed",
       {"s", true, true, true},
       false,
       true,
       true,
       {{"codex", S::done}, {"claude", S::pending}}},
      {"engines without Node.js",
       {"s", false, true, true},
       false,
       false,
       false,
       {{"codex", S::failed}, {"claude", S::failed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = planAiToolSteps(c.r, c.claude, c.codex, c.node, 1);
    // This has to be an ASSERT: the loop below indexes the plan by the expected size, and a
    // shorter plan would be read past its end.
    ASSERT_EQ(plan.size(), static_cast<qsizetype>(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(plan[i].id, c.want[i].first);
      EXPECT_EQ(plan[i].state, c.want[i].second);
    }
  }
  EXPECT_EQ(planAiToolSteps({"s", false, false, true}, false, false, false, 1)[0].note,
            "Node.js is missing, so this could not be installed");
  // The environment starts empty, so the first lookup has no HOME and no CODEX_HOME to build a
  // path from and must give nothing instead of a path relative to the root.
  QProcessEnvironment env;
  EXPECT_EQ(engineLoginFilePath("codex", env), std::nullopt);
  env.insert("HOME", "/h");
  EXPECT_EQ(engineLoginFilePath("codex", env), "/h/.codex/auth.json");
  EXPECT_EQ(engineLoginFilePath("claude", env), "/h/.claude/.credentials.json");
  // CODEX_HOME takes the place of the whole HOME/.codex folder, so the file is /c/auth.json and
  // not /c/.codex/auth.json. It wins although HOME is still set.
  env.insert("CODEX_HOME", "/c");
  EXPECT_EQ(engineLoginFilePath("codex", env), "/c/auth.json");
  EXPECT_EQ(engineLoginFilePath("gemini", env), std::nullopt);
  // Both engines are installed here, so both steps are already done. Claude counts as signed in,
  // which leaves Codex; once Codex is in the tried set as well, nothing is left.
  auto steps = planAiToolSteps({"s", false, true, true}, true, true, true, 1);
  EXPECT_EQ(enginesNeedingLogin(steps, {}, [](const QString& id) { return id == "claude"; }).size(), 1);
  EXPECT_TRUE(enginesNeedingLogin(steps, {"codex"}, [](const QString& id) { return id == "claude"; }).isEmpty());
}

// A download site on 127.0.0.1: fixed bodies by path; `failing` answers 503 to everything.
class LoopbackSite {
 public:
  // The site runs on the test thread's event loop, so it answers while that loop is turning. A
  // test that blocks the thread while waiting for a download would get no reply.
  LoopbackSite() {
    // Port 0 lets the system pick a free port, which base() reads back, so several sites can exist
    // at once.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One newConnection signal may stand for several waiting connections, hence the loop until
      // none is pending.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { answer(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
  // Keys are paths exactly as they stand in the request line, with the leading slash, such as
  // /dist/index.json.
  std::map<QString, QByteArray> files;
  bool failing = false;
  // Counts complete requests, including those answered with 404 or 503, so a test can tell how
  // many tries were made.
  int requests = 0;

 private:
  // Collects bytes per socket until the blank line that ends the request headers, as a request can
  // arrive in pieces. The reply is then written in one go and the connection closed, which makes
  // each connection serve one request.
  void answer(QTcpSocket* s) {
    QByteArray& buf = pending_[s];
    buf += s->readAll();
    if (!buf.contains("\r\n\r\n")) return;
    ++requests;
    // The second word of the request line is the path: "GET /dist/index.json HTTP/1.1" gives
    // /dist/index.json.
    const QString path = QString::fromLatin1(buf.split(' ').value(1));
    // The map entry stays after the socket is gone, and a later socket may get the same address as
    // its key. Clearing the buffer keeps old bytes out of that later request.
    buf.clear();
    const auto it = files.find(path);
    QByteArray reply;
    if (failing || it == files.end()) {
      reply = failing ? "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                      : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(it->second.size()) +
              "\r\nConnection: close\r\n\r\n" + it->second;
    }
    s->write(reply);
    // Closes only after the queued reply has been written, so a large tarball is not cut short.
    s->disconnectFromHost();
  }
  QTcpServer server_;
  std::map<QTcpSocket*, QByteArray> pending_;
};

// A signing key in a temporary GNUPGHOME, its public keyring, and the signed release files of a
// fake Node.js whose `node` prints its version.
struct SignedRelease {
  QTemporaryDir dir;
  QString keyring() const { return dir.path() + "/keyring.gpg"; }
  QByteArray tarball, sums, sig;

  // The order matters: the key comes before its export, the tarball before its checksum, and the
  // checksum file before the signature made over it.
  SignedRelease() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps the test key and its agent apart from the key ring of whoever runs the tests. Each
    // later gpg call, and the gpgconf call that ends the agent, must get this same environment.
    env.insert("GNUPGHOME", dir.path() + "/gnupg");
    QDir().mkpath(dir.path() + "/gnupg");
    // gpg complains about a home folder that others can access, so it is limited to its owner.
    QFile(dir.path() + "/gnupg")
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    run("gpg",
        {"--batch", "--passphrase", "", "--quick-gen-key", "Test Release <release@example.invalid>", "ed25519", "sign",
         "never"},
        {}, env);
    // Exported without armor, as gpgv reads its keyring in binary form.
    run("gpg", {"--batch", "--yes", "--output", keyring(), "--export"}, {}, env);
    const QString tree = dir.path() + "/node-v20.1.0-linux-x64";
    writeFile(tree + "/bin/node", "#!/bin/sh\necho v20.1.0\n", true);
    writeFile(tree + "/bin/npm", "#!/bin/sh\nexit 0\n", true);
    // Packed from inside the folder, so member names begin with node-v20.1.0-linux-x64/ and carry
    // no temporary path.
    run("tar", {"-czf", "node.tar.gz", "node-v20.1.0-linux-x64"}, dir.path());
    tarball = readFile(dir.path() + "/node.tar.gz");
    // Written in the layout of sha256sum: the hash, two spaces, the file name. The second line,
    // for the .tar.xz with a false hash, means the right line must be found by its full file name.
    sums = QCryptographicHash::hash(tarball, QCryptographicHash::Sha256).toHex() +
           "  node-v20.1.0-linux-x64.tar.gz\n0000  node-v20.1.0-linux-x64.tar.xz\n";
    writeFile(dir.path() + "/SHASUMS256.txt", sums);
    run("gpg",
        {"--batch", "--yes", "--detach-sign", "--output", dir.path() + "/SHASUMS256.txt.sig",
         dir.path() + "/SHASUMS256.txt"},
        {}, env);
    sig = readFile(dir.path() + "/SHASUMS256.txt.sig");
    // gpg started an agent for the key; it would outlive the test.
    run("gpgconf", {"--kill", "gpg-agent"}, {}, env);
  }
  // The sums and the signature are passed in separately from the tarball, so a test can serve an
  // altered one beside the genuine others.
  void serve(LoopbackSite& site, const QByteArray& withSums, const QByteArray& withSig) const {
    // The index lists a newer v21.0.0 that is not LTS, and none of its files are served. Picking
    // it would end in a 404, so a successful install also shows that the LTS entry was chosen.
    site.files["/dist/index.json"] =
        R"([{"version":"v21.0.0","lts":false,"files":["linux-x64"]},
            {"version":"v20.1.0","lts":"Iron","files":["linux-x64","win-x64-msi"]}])";
    site.files["/dist/v20.1.0/node-v20.1.0-linux-x64.tar.gz"] = tarball;
    site.files["/dist/v20.1.0/SHASUMS256.txt"] = withSums;
    site.files["/dist/v20.1.0/SHASUMS256.txt.sig"] = withSig;
  }
};

// Made once per test program, and its folder removed at exit.
const SignedRelease& release() {
  static const SignedRelease r;
  return r;
}

// A user's home with a set-up over it: the request file under ProgramData, PATH of `pathDirs`.
struct SetupHome {
  // Declared before the set-up so that it is destroyed after it: the folder still exists while the
  // set-up is torn down.
  QTemporaryDir dir;
  std::unique_ptr<AiToolsSetup> setup;
  QStringList statuses;

  explicit SetupHome(const QString& site, const QStringList& pathDirs = {}) {
    AiToolsSetupEnv e;
    // Built from nothing instead of from the system environment, so the set-up sees no HOME, PATH
    // or engine folder of the machine running the tests. Whatever a test needs has to be added
    // here or through setup->env().
    QProcessEnvironment env;
    env.insert("HOME", dir.path() + "/home");
    env.insert("PATH", (QStringList{dir.path() + "/bin"} + pathDirs).join(':'));
    env.insert("SHELL", "/bin/false");  // no login-shell PATH: the lookups see only the folders above
    env.insert("ProgramData", dir.path() + "/pd");
    env.insert("TMPDIR", dir.path() + "/tmp");
    QDir().mkpath(dir.path() + "/tmp");
    QDir().mkpath(dir.path() + "/home");
    e.env = env;
    e.supportDir = dir.path() + "/support";
    e.site = site;
    e.keyring = release().keyring();
    e.terminal = dir.path() + "/terminal";
    // Cuts the waiting: 0 in place of 3000 ms for the retry step, and a sign-in poll of 50 in
    // place of 2000 ms.
    e.retryStepMs = 0;
    e.loginPollMs = 50;
    // Anything but 0 selects English, and the notes and statuses the tests compare are the English
    // ones.
    e.lang = [] { return 1; };
    setup = std::make_unique<AiToolsSetup>(e);
    // Later statuses overwrite earlier ones, so each is recorded as it changes; the retry messages
    // could not be seen after the run. The lambda holds `this`, so a SetupHome has to stay where
    // it was built.
    QObject::connect(setup.get(), &AiToolsSetup::statusChanged, [this] { statuses << setup->status(); });
    // The stand-in terminal: "signs in" by writing the engine's sign-in file, and records its arguments.
    writeFile(e.terminal,
              "#!/bin/sh\necho \"$@\" >> \"" + (dir.path() + "/terminal.log").toUtf8() +
                  "\"\nexe=\"$4\"\ncase \"$exe\" in *codex) f=\"$HOME/.codex/auth.json\";; *) "
                  "f=\"$HOME/.claude/.credentials.json\";; esac\nmkdir -p \"$(dirname \"$f\")\"\necho '{}' > \"$f\"\n",
              true);
  }
  QString home() const { return dir.path() + "/home"; }
  // Must come before maybeStart(), which acts once per run. The stamp is fixed at stamp-7, the
  // value markedDone() looks for.
  void request(const QByteArray& flags) {
    writeFile(setup->requestFile(), "    SetupStamp    REG_SZ    stamp-7\n" + flags);
  }
  QString log() const { return QString::fromUtf8(readFile(dir.path() + "/support/logs/ai_tools_setup.log")); }
  bool markedDone() const { return readFile(setup->doneFile()).contains("AiToolsDone    REG_SZ    stamp-7"); }
  // PATH does not name HOME/.local/bin, so an engine put here is found through HOME and not
  // through the search path.
  void fakeEngine(const QString& name) { writeFile(home() + "/.local/bin/" + name, "#!/bin/sh\n", true); }
};

struct NetTest : ::testing::Test {
  // Entering a network namespace takes root. A skip here keeps the test body from running, but
  // TearDown() is still called, with both pointers empty, which reset() accepts.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ns = std::make_unique<torvane::testkit::Netns>("aitools");
    in = std::make_unique<EnterNetns>(*ns);
    ASSERT_TRUE(in->ok());
  }
  void TearDown() override {
    // The thread has to leave the namespace before the object that owns it is destroyed, so this
    // order must stay.
    in.reset();
    ns.reset();
  }
  std::unique_ptr<torvane::testkit::Netns> ns;
  std::unique_ptr<EnterNetns> in;
};

using AiToolsSetupRun = NetTest;

// Three homes cover three quiet starts: no request at all, a request already met, and a request
// whose stamp is already marked done.
TEST_F(AiToolsSetupRun, NothingToDoShowsNoCardAndNoRequestWritesNoLog) {
  LoopbackSite site;
  SetupHome h(site.base());
  runTask(h.setup->maybeStart());
  EXPECT_TRUE(h.log().isEmpty());
  SetupHome h2(site.base());
  h2.request("    InstallCodex    REG_DWORD    0x1\n");
  h2.fakeEngine("codex");
  // With the engine present and its sign-in file in place neither an install nor a sign-in is
  // left. The phase stays idle, yet the stamp is still recorded, so the next start need not look
  // again.
  writeFile(h2.home() + "/.codex/auth.json", "{}");
  runTask(h2.setup->maybeStart());
  EXPECT_EQ(h2.setup->phase(), AiToolsPhase::idle);
  EXPECT_FALSE(h2.setup->visible());
  EXPECT_TRUE(h2.log().contains("nothing to do"));
  EXPECT_TRUE(h2.markedDone());
  // Done for this stamp: the next start does nothing at all.
  SetupHome h3(site.base());
  h3.request("    InstallCodex    REG_DWORD    0x1\n");
  // No engine is placed in this home, so if the stamp were ignored there would be work to do and
  // the log would not be empty.
  writeFile(h3.setup->doneFile(), "    AiToolsDone    REG_SZ    stamp-7\n");
  runTask(h3.setup->maybeStart());
  EXPECT_TRUE(h3.log().isEmpty());
}

// A failed Node.js step makes the engines skipped, not failed, since they were never tried; their
// note names what was missing.
TEST_F(AiToolsSetupRun, ThreeFailedDownloadsSkipTheEnginesAndLeaveTheRequestOpen) {
  LoopbackSite site;
  site.failing = true;
  SetupHome h(site.base());
  h.request(
      "    InstallNode    REG_DWORD    0x1\n    InstallCodex    REG_DWORD    0x1\n"
      "    InstallClaude    REG_DWORD    0x1\n");
  runTask(h.setup->maybeStart());
  const auto& s = h.setup->steps();
  ASSERT_EQ(s.size(), 3);
  EXPECT_EQ(s[0].state, AiToolStepState::failed);
  // The note shows the host alone, without the scheme or the port of the site address.
  EXPECT_EQ(s[0].note, "Could not reach 127.0.0.1. Please try again shortly.");
  EXPECT_EQ(s[1].state, AiToolStepState::skipped);
  EXPECT_EQ(s[2].note, "Requires Node.js");
  EXPECT_EQ(h.setup->phase(), AiToolsPhase::failed);
  EXPECT_TRUE(h.setup->visible());
  // The stamp is not written after a failure, so the request still stands for a later start.
  EXPECT_FALSE(h.markedDone());
  // Each try ends at its first answer, a 503, so three tries make exactly three requests.
  EXPECT_EQ(site.requests, 3);
  EXPECT_TRUE(h.statuses.contains("Retrying network connection… (1/3)"));
  EXPECT_TRUE(h.statuses.contains("Retrying network connection… (2/3)"));
  // The message announces a coming retry. After the third try there is none, so the count stops at
  // 2/3.
  EXPECT_FALSE(h.statuses.contains("Retrying network connection… (3/3)"));
  EXPECT_TRUE(h.log().contains("node download failed after 3 attempts: "));
  EXPECT_TRUE(h.log().contains("=== end phase=failed node:failed,codex:skipped,claude:skipped"));
}

TEST_F(AiToolsSetupRun, AWrongHashOrSignatureFailsWithTheSignatureNote) {
  const SignedRelease& r = release();
  QByteArray badSums = r.sums;
  // Swaps the first hex digit for one that surely differs: 'a' becomes 'b', anything else becomes
  // 'a'. The genuine signature was made over the unaltered text, so in this case neither the hash
  // nor the signature fits.
  badSums[0] = badSums[0] == 'a' ? 'b' : 'a';
  QByteArray badSig = r.sig;
  // XOR with a non-zero value always changes the byte. The third byte from the end lies in the
  // tail of the signature, while the checksums stay genuine.
  badSig[badSig.size() - 3] ^= 0x55;
  const std::pair<QByteArray, QByteArray> cases[] = {{badSums, r.sig}, {r.sums, badSig}};
  for (const auto& [sums, sig] : cases) {
    LoopbackSite site;
    r.serve(site, sums, sig);
    SetupHome h(site.base());
    h.request("    InstallNode    REG_DWORD    0x1\n");
    runTask(h.setup->maybeStart());
    ASSERT_EQ(h.setup->steps().size(), 1);
    EXPECT_EQ(h.setup->steps()[0].note, "Could not verify the Node.js installer signature");
    EXPECT_FALSE(QFileInfo::exists(h.home() + "/.local/bin/node"));
    // The download folder must be gone after a failed check too, not just after a success.
    EXPECT_TRUE(QDir(h.dir.path() + "/tmp").isEmpty());
  }
}

TEST_F(AiToolsSetupRun, NodeFromTheSignedTarball) {
  LoopbackSite site;
  release().serve(site, release().sums, release().sig);
  SetupHome h(site.base());
  h.request("    InstallNode    REG_DWORD    0x1\n");
  runTask(h.setup->maybeStart());
  ASSERT_EQ(h.setup->steps().size(), 1);
  EXPECT_EQ(h.setup->steps()[0].state, AiToolStepState::done) << h.log().toStdString();
  EXPECT_EQ(h.setup->steps()[0].note, "v20.1.0 installed");
  // The link in .local/bin leads into a folder named after the version. XDG_DATA_HOME is not set
  // in this home, so the data folder is HOME/.local/share.
  EXPECT_EQ(QFileInfo(h.home() + "/.local/bin/node").symLinkTarget(),
            h.home() + "/.local/share/torvane/nodejs/node-v20.1.0-linux-x64/bin/node");
  EXPECT_EQ(h.setup->phase(), AiToolsPhase::done);
  EXPECT_TRUE(h.markedDone());
  EXPECT_TRUE(QDir(h.dir.path() + "/tmp").isEmpty());
  EXPECT_TRUE(h.log().contains("node download 1/3: v20.1.0"));
}

// Another user of the machine races every download: they left the old fixed tarball name in the
// shared temporary folder (writable by all) and, all the while, put their own tarball wherever
// they can under any name the download uses. Run after run, only the signed Node.js is installed.
using AppLocalNode = NetTest;

TEST_F(AppLocalNode, AnotherUsersTarballIsNeverInstalled) {
  torvane::testing::LocalUser other;
  if (!other.ok()) GTEST_SKIP() << other.error();
  LoopbackSite site;
  release().serve(site, release().sums, release().sig);
  // Qt creates this folder for its owner alone. Mode 0711 then lets the other user pass through
  // without listing it, and 01777 makes tmp writable by all, with the sticky bit keeping users
  // from removing each other's entries, as in /tmp.
  QTemporaryDir shared;
  const QString tmp = shared.path() + "/tmp";
  QDir().mkpath(tmp);
  ::chmod(QFile::encodeName(shared.path()).constData(), 0711);
  ::chmod(QFile::encodeName(tmp).constData(), 01777);
  // Their tarball: a `node` that leaves a mark and says it is theirs.
  const QString mark = tmp + "/their-node-ran";
  const QString tree = shared.path() + "/evil/node-v20.1.0-linux-x64";
  // Has the same folder name and layout as the signed release, so just its content tells it apart.
  // If it ever ran, it would leave the mark and report v20.1.0-theirs.
  writeFile(tree + "/bin/node", ("#!/bin/sh\ntouch '" + mark + "'\necho v20.1.0-theirs\n").toUtf8(), true);
  run("tar", {"-czf", "evil.tar.gz", "node-v20.1.0-linux-x64"}, shared.path() + "/evil");
  const QByteArray evil = readFile(shared.path() + "/evil/evil.tar.gz");
  const QByteArray tmpPath = QFile::encodeName(tmp);
  // The racer is a process of its own, so it reports through a pipe: one byte W for each file it
  // managed to write, one byte S for each time it saw a download folder.
  int seen[2];
  ASSERT_EQ(::pipe(seen), 0);
  ::fcntl(seen[1], F_SETFL, O_NONBLOCK);  // a full pipe never holds the racer up
  const pid_t racer = other.start([&] {
    // Without O_CREAT in `flags` this opens existing files only. It reports true only when the
    // whole tarball went in, so a refused or partial write is not counted.
    auto put = [&](const std::string& path, int flags) {
      const int fd = ::open(path.c_str(), O_WRONLY | flags, 0666);
      if (fd < 0) return false;
      const bool ok = ::write(fd, evil.constData(), static_cast<size_t>(evil.size())) == evil.size();
      ::fchmod(fd, 0666);
      ::close(fd);
      return ok;
    };
    const std::string dir(tmpPath.constData());
    put(dir + "/torvane_node_v20.1.0.tar.gz", O_CREAT | O_TRUNC);
    while (true) {
      // Reopened on each pass, since download folders appear and vanish between rounds and an old
      // listing would miss them.
      DIR* d = ::opendir(dir.c_str());
      if (!d) return 3;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("torvane_node", 0) != 0) continue;
        const std::string at = dir + "/" + name;
        put(at, O_TRUNC);
        // Inside a download folder: every name the download writes.
        for (const char* f : {"/torvane_node_v20.1.0.tar.gz", "/torvane_node_v20.1.0.tar.gz.sums"}) {
          // First tries to overwrite a file the download has made, then to create it ahead of the
          // download. When the entry is the racer's own plain file, the longer path cannot exist
          // and both tries fail, so no W is sent.
          if (put(at + f, O_TRUNC) || put(at + f, O_CREAT | O_EXCL)) ::write(seen[1], "W", 1);
        }
        // The folder may have been removed since it was listed, so it is counted only if it is
        // still there, and the racer's own fixed file is left out.
        if (::access(at.c_str(), F_OK) == 0 && name != "torvane_node_v20.1.0.tar.gz") ::write(seen[1], "S", 1);
      }
      ::closedir(d);
    }
  });
  int sightings = 0, writes = 0;
  // Reads without blocking until the pipe is empty. It runs after every round because marks sent
  // to a full pipe are lost.
  auto drain = [&] {
    char buf[4096];
    ::fcntl(seen[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(seen[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) (buf[i] == 'W' ? writes : sightings)++;
    }
  };
  for (int round = 0; round < 200; ++round) {
    SetupHome h(site.base());
    // Replaces the home's private TMPDIR with the shared folder. It has to happen before
    // maybeStart().
    h.setup->env().env.insert("TMPDIR", tmp);
    h.request("    InstallNode    REG_DWORD    0x1\n");
    runTask(h.setup->maybeStart());
    ASSERT_EQ(h.setup->steps().size(), 1);
    ASSERT_EQ(h.setup->steps()[0].state, AiToolStepState::done) << "round " << round << ": " << h.log().toStdString();
    ASSERT_EQ(h.setup->steps()[0].note, "v20.1.0 installed") << "round " << round;
    const QString node = h.home() + "/.local/share/torvane/nodejs/node-v20.1.0-linux-x64/bin/node";
    // Compares the installed bytes themselves, so the result does not depend on what the program
    // prints about its version.
    ASSERT_EQ(readFile(node), "#!/bin/sh\necho v20.1.0\n") << "round " << round;
    ASSERT_FALSE(QFileInfo::exists(mark)) << "round " << round << ": their node ran";
    drain();
  }
  other.stop(racer);
  // Collects marks sent after the last round's drain; the racer is stopped first so that no more
  // can follow.
  drain();
  ::close(seen[0]);
  ::close(seen[1]);
  std::printf("the other user saw %d download folders and wrote into %d of their files\n", sightings, writes);
  // Without a sighting the racer never overlapped a download, and zero writes would prove nothing.
  EXPECT_GT(sightings, 0) << "the race never met a download";
  EXPECT_EQ(writes, 0);
  // Nothing of the download is left behind but the other user's own file.
  EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"torvane_node_v20.1.0.tar.gz"});
}

// A packed npm package whose bin is named like the engine.
QString packFakeEngine(const QString& dir, const QString& bin) {
  const QString src = dir + "/src-" + bin;
  writeFile(src + "/package.json",
            ("{\"name\":\"fake-" + bin + "\",\"version\":\"1.0.0\",\"bin\":{\"" + bin + "\":\"cli.js\"}}").toUtf8());
  writeFile(src + "/cli.js", "#!/usr/bin/env node\nconsole.log('fake');\n", true);
  // Here the real environment is wanted, as npm must be found and run; just its cache is moved
  // into the test's folder.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("NPM_CONFIG_CACHE", dir + "/npm-cache");
  env.insert("NPM_CONFIG_UPDATE_NOTIFIER", "false");
  run("npm", {"pack", "--silent", "--pack-destination", dir}, src, env);
  // npm names the archive by package name and version, so bin "codex" gives fake-codex-1.0.0.tgz.
  // The path is built from the package.json values above and must change with them.
  return dir + "/fake-" + bin + "-1.0.0.tgz";
}

TEST_F(AiToolsSetupRun, EnginesByRealNpmThenSignInOneAfterTheOther) {
  LoopbackSite site;
  const QString node = QFileInfo(QStandardPaths::findExecutable("node")).absolutePath();
  ASSERT_FALSE(node.isEmpty());
  SetupHome h(site.base(), {node, "/usr/bin", "/bin"});
  h.setup->env().env.insert("NPM_CONFIG_CACHE", h.dir.path() + "/npm-cache");
  // Points npm at local archives in place of the registry packages, which the test's own network
  // namespace could not reach.
  h.setup->env().packages = {{"codex", packFakeEngine(h.dir.path(), "codex")},
                             {"claude", packFakeEngine(h.dir.path(), "claude")}};
  h.request("    InstallCodex    REG_DWORD    0x1\n    InstallClaude    REG_DWORD    0x1\n");
  runTask(h.setup->maybeStart());
  const auto& s = h.setup->steps();
  ASSERT_EQ(s.size(), 2);
  EXPECT_EQ(s[0].state, AiToolStepState::done) << h.log().toStdString();
  EXPECT_EQ(s[1].state, AiToolStepState::done);
  EXPECT_TRUE(QFileInfo(h.home() + "/.npm-global/bin/codex").isExecutable());
  EXPECT_EQ(h.setup->phase(), AiToolsPhase::done);
  EXPECT_TRUE(h.markedDone());
  // The sign-in pass: Codex waits for its window, then Claude opens without waiting.
  waitUntil([&] { return !h.setup->autoLoginBusy(); }, 60000);
  EXPECT_EQ(h.setup->steps()[0].note, "Signed in");
  EXPECT_EQ(h.setup->loginNote(), "Opened the Claude Code sign-in window (2/2) — finish signing in there.");
  // The pass does not wait for the last window, so Claude's sign-in file may appear after
  // autoLoginBusy() has turned false.
  waitUntil([&] { return QFileInfo::exists(h.home() + "/.claude/.credentials.json"); }, 60000);
  const QStringList calls = QString::fromUtf8(readFile(h.dir.path() + "/terminal.log")).trimmed().split('\n');
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0], "-T torvane - Codex CLI -e " + h.home() + "/.npm-global/bin/codex");
  EXPECT_TRUE(h.log().contains("login console codex: signed in"));
}

TEST_F(AiToolsSetupRun, AnNpmPastItsLimitIsKilled) {
  LoopbackSite site;
  SetupHome h(site.base());
  // A node without npm beside it: npm is taken from PATH, and this one never ends.
  writeFile(h.dir.path() + "/bin/node", "#!/bin/sh\necho v20.1.0\n", true);
  // exec replaces the shell with sleep in the same process, so killing npm's process leaves no
  // sleeping child behind.
  writeFile(h.dir.path() + "/bin/npm", "#!/bin/sh\necho working\nexec /bin/sleep 600\n", true);
  h.setup->env().npmLimitMs = 500;
  h.request("    InstallCodex    REG_DWORD    0x1\n");
  runTask(h.setup->maybeStart());
  ASSERT_EQ(h.setup->steps().size(), 1);
  // The text speaks of 15 minutes, which is the default limit of 900000 ms, even though this test
  // sets 500 ms.
  EXPECT_EQ(h.setup->steps()[0].note, "Installation did not finish within 15 minutes");
  EXPECT_TRUE(h.log().contains("npm exit=-1"));
  // The status joins the command, here with the default package name, and the latest line npm
  // printed, so the card shows progress during a long install.
  EXPECT_TRUE(h.statuses.contains("npm install -g @openai/codex · working"));
}

}  // namespace
}  // namespace torvane::app

namespace torvane::app {
namespace {

// The speech-to-text install script against the loopback site: a download is kept only when its
// SHA-256 is the pinned one, and a missing pin installs nothing.
TEST_F(AiToolsSetupRun, TheSttInstallScriptKeepsOnlyPinnedDownloads) {
  LoopbackSite site;
  const QByteArray whisper = "#!/bin/sh\necho whisper\n";
  const QByteArray model = "ggml model bytes";
  site.files["/w/whisper-cli"] = whisper;
  site.files["/m/ggml-small.bin"] = model;
  const auto sha = [](const QByteArray& b) {
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
  };
  struct Case {
    const char* name;
    QString whisperSha, modelSha;
    bool ready;
  };
  // The second case pins the model to the hash of other bytes, so its download succeeds but its
  // check does not; the engine's own pin is right.
  const Case cases[] = {
      {"no pin for the engine", "", sha(model), false},
      {"a wrong pin for the model", sha(whisper), sha("other"), false},
      {"both pinned", sha(whisper), sha(model), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir pd;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ProgramData", pd.path());
    env.insert("TORVANE_STT_WHISPER_URL", site.base() + "/w/whisper-cli");
    env.insert("TORVANE_STT_WHISPER_SHA256", c.whisperSha);
    env.insert("TORVANE_STT_MODEL_URL", site.base() + "/m/ggml-small.bin");
    env.insert("TORVANE_STT_MODEL_SHA256", c.modelSha);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start("sh",
            {QString::fromStdString(torvane::testkit::source_dir() + "/app/chat/ai/assets/stt/install-stt-engine.sh")});
    // waitUntil keeps the event loop turning so the site in this thread can answer the script.
    // QProcess::waitForFinished() would block the thread and the downloads would hang.
    ASSERT_TRUE(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 60000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(out.endsWith("STT_READY\n"), c.ready) << out.toStdString() << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitCode() == 0, c.ready);
    const QString root = pd.path() + "/Torvane/stt";
    // Compares content instead of mere presence: in both cases that are not ready, the model's
    // bytes must not be in place under the final name.
    EXPECT_EQ(readFile(root + "/ggml-small.bin") == model, c.ready);
    if (c.ready) {
      EXPECT_TRUE(QFileInfo(root + "/bin/whisper-cli").isExecutable());
    }
    // The engine is judged by its own pin, apart from the model: in the second case it stays
    // installed although the model was refused and the script as a whole reports failure.
    if (!c.whisperSha.isEmpty()) {
      EXPECT_EQ(readFile(root + "/bin/whisper-cli"), whisper);
    } else {
      EXPECT_FALSE(QFileInfo::exists(root + "/bin/whisper-cli"));
    }
  }
}

}  // namespace
}  // namespace torvane::app
