// The share server among the local accounts of one machine and against hostile values: the
// real service in a private network namespace, driven over IPC and reached with curl as other
// accounts (setpriv). Loopback callers by account, a share root swapped for a link or another
// folder, share names with every control character through a restart, refused paths, files
// made by the server owned by the share's owner, and PROPFIND answers that stream.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "support/proc_harness.h"
#include "service/tests/support/share_local_rig.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ShareLocalCallers : public ShareLocalRig {};

// Loopback is every local account's: the owner of the shares there is root or a member of the
// IPC group, as on the IPC port; every other account gets 403 and changes nothing.
TEST_F(ShareLocalCallers, LoopbackCallersByAccount) {
  const std::string docs = folder("docs");
  std::ofstream(docs + "/a.txt") << "hello";
  ::chmod(docs.c_str(), 0755);
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  int n = 0;
  for (const Account* who : {&kRoot, &kMember, &kNobody, &kStranger}) {
    SCOPED_TRACE(who->what);
    const std::string ok_get = who->owner ? "200" : "403", ok_put = who->owner ? "201" : "403",
                      ok_find = who->owner ? "207" : "403";
    std::string body;
    EXPECT_EQ(curl(*who, {url("/docs/a.txt")}, &body), ok_get);
    if (who->owner) {
      EXPECT_EQ(body, "hello");
    }
    const std::string name = "x" + std::to_string(n++);
    EXPECT_EQ(curl(*who, {"-X", "PUT", "--data-binary", "written", url("/docs/" + name)}), ok_put);
    EXPECT_EQ(fs::exists(docs + "/" + name), who->owner);
    EXPECT_EQ(curl(*who, {"-X", "PROPFIND", "-H", "Depth: 1", url("/docs/")}, &body), ok_find);
    EXPECT_EQ(body.find("a.txt") != std::string::npos, who->owner) << body;
    EXPECT_EQ(curl(*who, {url("/")}), ok_get);
  }
  EXPECT_TRUE(logged("webdav: refused loopback caller uid 65534 (not root, not in group users)")) << log();
  EXPECT_TRUE(logged("webdav: refused loopback caller uid 4242 (not root, not in group users)")) << log();
}

// Refusal lines of one caller are throttled: a burst of refused requests leaves a line or two,
// and the count of those held back follows with the next line.
TEST_F(ShareLocalCallers, RefusalLinesAreThrottled) {
  start();
  std::vector<std::string> args;
  for (int i = 0; i < 40; ++i) args.push_back(url("/"));
  args.insert(args.begin(), {"--parallel", "--parallel-max", "8"});
  curl(kNobody, args);
  ASSERT_TRUE(logged("webdav: refused loopback caller uid 65534")) << log();
  size_t lines = 0;
  const std::string text = log();
  for (size_t p = text.find("refused loopback caller uid 65534"); p != std::string::npos;
       p = text.find("refused loopback caller uid 65534", p + 1))
    ++lines;
  EXPECT_LE(lines, 2u) << text;
}

// A share root that is no longer the folder that was registered (a link now, or another folder)
// serves nothing, neither its files nor a place to write, until it is registered again.
TEST_F(ShareLocalCallers, SwappedShareRootServesNothing) {
  const std::string docs = folder("docs"), secret = folder("rootonly");
  std::ofstream(docs + "/a.txt") << "shared";
  std::ofstream(secret + "/secret.txt") << "secret";
  ::chmod(secret.c_str(), 0700);
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  EXPECT_EQ(curl(kRoot, {url("/docs/a.txt")}), "200");

  struct Swap {
    const char* what;
    std::function<void()> make;
  };
  const Swap swaps[] = {
      {"a link to another folder", [&] { fs::create_directory_symlink(secret, docs); }},
      {"another folder",
       [&] {
         fs::create_directory(docs);
         std::ofstream(docs + "/secret.txt") << "other";
       }},
  };
  int round = 0;
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.what);
    if (fs::exists(fs::symlink_status(docs))) fs::rename(docs, dir_.path() + "/docs.real" + std::to_string(round++));
    s.make();
    std::string body;
    EXPECT_EQ(curl(kRoot, {url("/docs/secret.txt")}, &body), "404") << body;
    EXPECT_EQ(curl(kRoot, {"-X", "PUT", "--data-binary", "planted", url("/docs/planted.txt")}), "404");
    EXPECT_EQ(curl(kRoot, {"-X", "PROPFIND", "-H", "Depth: 1", url("/docs/")}), "404");
    EXPECT_EQ(curl(kRoot, {url("/docs/")}), "404");
    EXPECT_FALSE(fs::exists(secret + "/planted.txt"));
    EXPECT_FALSE(fs::exists(docs + "/planted.txt"));
    EXPECT_TRUE(logged("is no longer the folder that was shared")) << log();
    fs::remove_all(docs);
  }
  // Registered again, the share serves the folder its path leads to now.
  fs::create_directory(docs);
  std::ofstream(docs + "/b.txt") << "again";
  ASSERT_EQ(share(docs), R"({"ok":true})");
  std::string body;
  EXPECT_EQ(curl(kRoot, {url("/docs/b.txt")}, &body), "200");
  EXPECT_EQ(body, "again");
}

// Share names holding every control character are kept through a restart; a path with NUL
// and relative paths are refused before anything is stored.
TEST_F(ShareLocalCallers, ControlCharacterNamesSurviveARestart) {
  std::vector<std::string> paths;
  for (int c = 1; c <= 0x20; ++c) {
    const char byte = static_cast<char>(c == 0x20 ? 0x7F : c);
    const std::string p = dir_.path() + "/s" + std::to_string(c) + "-" + std::string(1, byte) + "-name";
    fs::create_directories(p);
    paths.push_back(p);
  }
  start();
  for (const auto& p : paths) ASSERT_EQ(share(p), R"({"ok":true})") << json::quoted(p);
  struct Refused {
    std::string request_path;  // JSON text
    std::string error;
  };
  const std::string base = dir_.path();
  const Refused refused[] = {
      {"\"" + base + "/s1\\u0000x\"", "shared folder path holds a NUL character"},
      {"\".\"", "shared folder path is not absolute: ."},
      {"\"..\"", "shared folder path is not absolute: .."},
      {"\"docs/sub\"", "shared folder path is not absolute: docs/sub"},
  };
  const std::string before = read_text(dir_.path() + "/pd/QO/shares.json");
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.request_path);
    std::string want = R"({"ok":false,"error":)";
    json::append_string(want, r.error);
    EXPECT_EQ(call(R"({"cmd":"share_register","path":)" + r.request_path + "}"), want + "}");
  }
  EXPECT_EQ(read_text(dir_.path() + "/pd/QO/shares.json"), before);

  restart();
  json::Value list;
  ASSERT_TRUE(json::parse(call(R"({"cmd":"share_list"})"), list));
  const json::Value* rows = list.find("shares");
  ASSERT_NE(rows, nullptr);
  std::vector<std::string> got;
  for (const json::Value& row : rows->as_array()) got.push_back(row.find("path")->as_string());
  EXPECT_EQ(got, paths);
  for (const auto& entry : fs::directory_iterator(dir_.path() + "/pd/QO"))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
}

// What the share server makes in a user's folder belongs to that user, with a user's modes.
TEST_F(ShareLocalCallers, MadeFilesBelongToTheShareOwner) {
  const std::string home = folder("home4242");
  ::chown(home.c_str(), 4242, 4343);
  ::chmod(home.c_str(), 0755);
  start();
  ASSERT_EQ(share(home), R"({"ok":true})");
  struct Made {
    std::vector<std::string> args;
    std::string path;
    mode_t mode;
  };
  const Made made[] = {
      {{"-X", "PUT", "--data-binary", "put", url("/home4242/put.txt")}, home + "/put.txt", 0644},
      {{"-X", "MKCOL", url("/home4242/made")}, home + "/made", 0755},
      {{"-X", "PUT", "--data-binary", "inner", url("/home4242/made/inner.txt")}, home + "/made/inner.txt", 0644},
      {{"-X", "COPY", "-H", "Destination: /home4242/copy.txt", url("/home4242/put.txt")}, home + "/copy.txt", 0644},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(curl(kRoot, m.args), "201");
    struct stat st {};
    ASSERT_EQ(::lstat(m.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, m.mode);
  }
  EXPECT_EQ(owner_of(home), 4242u);
}

namespace {

// The resident memory of a process in KiB (VmRSS).
uint64_t rss_kib(pid_t pid) {
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t p = status.find("VmRSS:");
  return p == std::string::npos ? 0 : std::strtoull(status.c_str() + p + 6, nullptr, 10);
}

}  // namespace

// PROPFIND answers stream as the client takes them: clients that do not read hold the
// service's memory to what their sockets take, others are served meanwhile, and one PROPFIND
// may not ask for more than an answer can carry.
TEST_F(ShareLocalCallers, PropfindStreamsAndIsCapped) {
  const std::string big = folder("big");
  ASSERT_TRUE(make_many_files(big, 100000));
  const std::string small = folder("small");
  for (int i = 0; i < 20; ++i) std::ofstream(small + "/f" + std::to_string(i)) << i;
  start();
  ASSERT_EQ(share(big), R"({"ok":true})");
  ASSERT_EQ(share(small), R"({"ok":true})");
  // Warm up: one whole answer read, so the folder's entries are in the cache and the service's
  // pools are made.
  std::string body;
  ASSERT_EQ(curl(kRoot, {"-X", "PROPFIND", "-H", "Depth: 1", url("/big/")}, &body), "207");
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n') > 100000, true);
  const uint64_t before = rss_kib(svc_.pid());

  // 24 clients ask and never read.
  std::vector<int> idle = ask_listings("/big/", 24, 4096);
  ASSERT_EQ(idle.size(), 24u);
  // Each answer goes out until its socket is full; then the service waits for the client.
  ASSERT_TRUE(wait_until([&] { return all_have_data(idle); }, 120s))
      << "not every PROPFIND client got the start of its answer in 120 s";
  uint64_t peak = rss_kib(svc_.pid());
  // Others are served meanwhile.
  EXPECT_EQ(curl(kRoot, {url("/small/f3")}, &body), "200");
  EXPECT_EQ(body, "3");
  peak = std::max(peak, rss_kib(svc_.pid()));
  const uint64_t growth_mib = (peak > before ? peak - before : 0) / 1024;
  RecordProperty("rss_growth_mib", std::to_string(growth_mib));
  std::printf("service memory with 24 PROPFIND clients not reading: +%llu MiB (from %llu MiB)\n",
              static_cast<unsigned long long>(growth_mib), static_cast<unsigned long long>(before / 1024));
  EXPECT_LT(growth_mib, 160u) << "the answers are held in memory";
  for (int fd : idle) ::close(fd);

  // 150,000 property names in one request: refused with a clear answer.
  std::string props = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>";
  for (int i = 0; i < 150000; ++i) props += "<D:p" + std::to_string(i % 1000) + "/>";
  props += "</D:prop></D:propfind>";
  std::ofstream(dir_.path() + "/props.xml") << props.substr(0, 1 << 20);
  EXPECT_EQ(curl(kRoot,
                 {"-X", "PROPFIND", "-H", "Depth: 1", "--data-binary", "@" + dir_.path() + "/props.xml",
                  url("/small/")},
                 &body),
            "413");
  EXPECT_NE(body.find("A PROPFIND may name at most 1000 properties"), std::string::npos) << body;
}
