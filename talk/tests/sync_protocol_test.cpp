// Sync frames, manifest, exchange between two folders over loopback sockets, and the file
// operations of the talk store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "common/fs_util.h"
#include "talk/src/sync_protocol.h"
#include "talk/tests/support/talk_test_util.h"

namespace torvane::talk {
namespace {

namespace fs = std::filesystem;
using namespace testing_util;

// ---- manifest ------------------------------------------------------------------------

TEST(SyncManifest, TextAndParse) {
  // Each value is size, then mtime, and the text follows the map's path order, so "a" comes before
  // "a b/c d.md". The largest 64-bit size must survive the round trip.
  SyncManifest m{{"a b/c d.md", {3, 5}}, {"x", {0, 0}}, {"a", {18446744073709551615ull, 1}}};
  EXPECT_EQ(manifest_to_text(m), "18446744073709551615 1 a\n3 5 a b/c d.md\n0 0 x\n");
  EXPECT_EQ(parse_manifest(manifest_to_text(m)), m);
  EXPECT_EQ(manifest_to_text({}), "");

  // A line is size, blank, mtime, blank, path, and the path may itself hold blanks. Lines with a
  // missing, negative, non-numeric or overflowing number are dropped without ending the parse;
  // 18446744073709551616 is one more than 64 bits hold. In "1  two blanks" the second number is
  // empty, so that line goes too.
  SyncManifest got = parse_manifest(
      "1 2 keep me\r\n"
      "x 2 non-numeric\n"
      "1 2\n"
      "3\n"
      "+4 +5 plus\n"
      "18446744073709551616 1 too big\n"
      "1 -2 neg\n"
      "1  two blanks\n"
      "7 8 keep me\n"
      "9 9 bad\xFF\n"
      "6 6 last\r");
  // The second "keep me" replaces the first, a leading plus is accepted, and the invalid byte FF
  // turns into U+FFFD. A carriage return is stripped only in front of a line feed, so the
  // unterminated last line keeps its own.
  SyncManifest want{{"keep me", {7, 8}}, {"plus", {4, 5}}, {"bad\xEF\xBF\xBD", {9, 9}}, {"last\r", {6, 6}}};
  EXPECT_EQ(got, want);
}

// Builds a tree holding each kind of entry the walk meets: ordinary and dot-led files, a
// temporary, links to a folder and to a file, a fifo, an empty folder and a name that is not
// UTF-8. Only regular files that are not temporaries may be listed.
TEST(SyncManifest, FolderWalk) {
  ScratchDir t;
  const std::string r = t.path + "/root";
  put_file(r + "/j1/order.md", "abc", 1700000000);
  put_file(r + "/.tombstones/j2", "d");
  put_file(r + "/.hidden/a b.md", "xy");
  put_file(r + "/j1/.order.md.tmp-123", "half");  // atomic-write temporary
  put_file(r + "/j1/order.md.tmp-1", "listed");   // no leading dot: an ordinary file
  put_file(t.path + "/outside/secret", "s");
  fs::create_directories(r + "/empty");
  fs::create_symlink(t.path + "/outside", r + "/dirlink");
  fs::create_symlink(r + "/j1/order.md", r + "/filelink");
  ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0600), 0);
  put_file(r + "/old", "o");
  // 100 seconds before the epoch; the manifest's mtime is unsigned, so the walk must give 0 and
  // not a huge wrapped number.
  struct timespec old[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (r + "/old").c_str(), old, 0), 0);
  put_file(r + "/bad\xFFname", "b");

  SyncManifest m;
  // Exact leaves out the name that is not UTF-8, since its text form would not lead back to the
  // file. The default mode, used for lossy below, lists it with U+FFFD in place of the bad byte.
  collect_manifest(r, r, m, ManifestNames::Exact);
  SyncManifest::mapped_type order{3, 1700000000};
  EXPECT_EQ(m.at("j1/order.md"), order);
  EXPECT_EQ(m.at("old").mtime, 0u);
  std::vector<std::string> keys;
  for (auto& kv : m) keys.push_back(kv.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{".hidden/a b.md", ".tombstones/j2", "j1/order.md", "j1/order.md.tmp-1", "old"}));
  SyncManifest lossy;
  collect_manifest(r, r, lossy);
  EXPECT_EQ(lossy.count("bad\xEF\xBF\xBDname"), 1u);
  // Five names from the exact list plus the one with the bad byte; links, the fifo and the
  // temporary do not count, and a missing folder counts as 0.
  EXPECT_EQ(share_count_files(r), 6u);
  EXPECT_EQ(share_count_files(t.path + "/none"), 0u);

  SyncManifest sub;  // a sub-folder keyed relative to the root; a folder outside adds nothing
  collect_manifest(r + "/", r + "/j1", sub);
  collect_manifest(r, t.path + "/outside", sub);
  // The two files are j1/order.md and j1/order.md.tmp-1. The slash at the end of the root must not
  // shift the keys.
  EXPECT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub.count("j1/order.md"), 1u);
}

// ---- frames --------------------------------------------------------------------------

TEST(SyncFrames, WireBytesAndLimits) {
  // A frame is one type byte, a four-byte big-endian length and the payload. The literal is split
  // before "ab" because those letters are hex digits and would be read into the \x02 escape. The
  // length 12 (7 + 5 bytes) is given since the text contains NULs.
  ScriptStream out("");
  ASSERT_TRUE(write_frame(out, 1, "ab"));
  ASSERT_TRUE(write_frame(out, 3, ""));
  EXPECT_EQ(out.written(), std::string("\x01\x00\x00\x00\x02"
                                       "ab"
                                       "\x03\x00\x00\x00\x00",
                                       12));

  // The length bytes 10 00 00 00 are 268435456, exactly MAX_FRAME, which is still allowed; the
  // next stream announces one byte more. That stream has no payload at all, so its error must come
  // from the header and not from a failed read.
  ScriptStream at_limit(std::string("\x02\x10\x00\x00\x00", 5));
  auto h = read_frame_header(at_limit);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, MAX_FRAME);
  ScriptStream over(std::string("\x02\x10\x00\x00\x01", 5));
  auto f = read_frame(over);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "frame exceeds MAX_FRAME");
  EXPECT_EQ(f.error().kind, IoErrorKind::InvalidData);
  // Eight bytes are the 5-byte header and 3 of the 6 payload bytes announced.
  ScriptStream short_payload(frame_bytes(1, "abcdef").substr(0, 8));
  EXPECT_EQ(read_frame(short_payload).error().kind, IoErrorKind::UnexpectedEof);
}

TEST(SyncFrames, UnsafePaths) {
  // Slash and backslash both count as separators, and an empty, "." or ".." component, a leading
  // slash or a drive letter makes the path unsafe.
  for (const char* p :
       {"", "/etc", "x/../y", "../x", "a\\..\\b", "c:/x", "C:x", "a//b", "a/", "./x", "a/./b", "..", "a\\\\b"})
    EXPECT_TRUE(is_unsafe_sync_path(p)) << p;
  EXPECT_TRUE(is_unsafe_sync_path(std::string("a\0b", 3)));
  // Dots matter only when they are the whole component, so "..a", "b.." and ".x" pass.
  for (const char* p : {"a", "a b/c d.md", ".tombstones/j", "..a/b..", "j/.x"})
    EXPECT_FALSE(is_unsafe_sync_path(p)) << p;
}

// ---- exchange ------------------------------------------------------------------------

struct ExchangeResult {
  // Both results start as errors, so a side that never reports cannot pass for a success.
  IoResult<uint64_t> dialed = IoError{};
  IoResult<uint64_t> served = IoError{};
};

// Runs both ends of one exchange in this process: the serving side on its own thread, the dialing
// side on the caller's. They must run at the same time because each waits for frames of the other.
// In the result, each side's number is the count of files it received.
ExchangeResult sync_exchange(const std::string& dial_root, const std::string& serve_root, SyncFilter dial_filter = {},
                             SyncFilter serve_filter = {}) {
  LoopbackListener l;
  auto served = std::async(std::launch::async,
                           [&] { return serve_sync_exchange(l.accept_one(), serve_root, serve_filter); });
  ExchangeResult r;
  r.dialed = sync_dial(l.address(), dial_root, dial_filter);
  // Wait for the serving side before returning, as its lambda refers to the listener and the
  // arguments of this call.
  r.served = served.get();
  return r;
}

TEST(SyncExchange, TwoRootsOverLoopback) {
  ScratchDir t;
  const std::string a = t.path + "/a", b = t.path + "/b";
  put_file(a + "/j1/order.md", "order from a", 1000);
  put_file(a + "/with blank/r 1.md", "blank path");
  put_file(a + "/same-size", "AAAA", 5000);  // same size: never moves
  put_file(b + "/same-size", "BBBB", 1000);
  put_file(a + "/newer-wins", "a-new", 3000);  // differing sizes: the newer mtime wins
  put_file(b + "/newer-wins", "b-old-long", 2000);
  put_file(a + "/tie-larger", "aa", 4000);  // equal mtimes: the larger size wins
  put_file(b + "/tie-larger", "bbbbbb", 4000);
  put_file(b + "/.tombstones/j9", "deleted_at: 1\nwhy: x\n");
  put_file(b + "/j2/.order.md.tmp-77", "half");  // temporaries never travel
  put_file(a + "/private/x", "filtered");
  put_file(b + "/private/y", "filtered");
  // A filter that returns true keeps the path out of the exchange.
  auto no_private = [](std::string_view p) { return p.rfind("private/", 0) == 0; };

  ExchangeResult r = sync_exchange(a, b, no_private, no_private);
  ASSERT_TRUE(r.dialed) << r.dialed.error().message;
  ASSERT_TRUE(r.served) << r.served.error().message;
  EXPECT_EQ(*r.served, 3u);  // j1/order.md, with blank/r 1.md, newer-wins
  EXPECT_EQ(*r.dialed, 2u);  // tie-larger, .tombstones/j9
  EXPECT_EQ(slurp(b + "/j1/order.md"), "order from a");
  EXPECT_EQ(slurp(b + "/with blank/r 1.md"), "blank path");
  EXPECT_EQ(slurp(b + "/newer-wins"), "a-new");
  EXPECT_EQ(slurp(a + "/tie-larger"), "bbbbbb");
  EXPECT_EQ(slurp(a + "/.tombstones/j9"), "deleted_at: 1\nwhy: x\n");
  EXPECT_EQ(slurp(a + "/same-size"), "AAAA");
  EXPECT_EQ(slurp(b + "/same-size"), "BBBB");
  EXPECT_FALSE(fs::exists(a + "/j2"));
  EXPECT_FALSE(fs::exists(b + "/private/x"));
  EXPECT_FALSE(fs::exists(a + "/private/y"));
  // A received file carries the time of its writing, not the sender's.
  struct stat st {};
  ASSERT_EQ(stat((b + "/j1/order.md").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);

  // The roots swap roles and nothing may move. The copies now have newer mtimes than their
  // sources, but equal sizes settle it before the times are compared; otherwise files would travel
  // back and forth on each exchange.
  ExchangeResult again = sync_exchange(b, a, no_private, no_private);
  ASSERT_TRUE(again.dialed && again.served);
  EXPECT_EQ(*again.dialed, 0u);
  EXPECT_EQ(*again.served, 0u);
}

TEST(SyncExchange, EmptyRootsAndFailures) {
  ScratchDir t;
  // The accepting side of an empty root answers an empty MANIFEST and a lone END.
  ScriptStream s(frame_bytes(1, "") + frame_bytes(3, ""));
  // The folder is never created, so a missing root must behave like an empty one.
  auto got = sync_exchange(s, t.path + "/empty", false, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(s.written(), frame_bytes(1, "") + frame_bytes(3, ""));

  // A file deleted between the walk and its turn ends the exchange with the system error;
  // what was sent before stays written on the peer.
  const std::string a = t.path + "/a", b = t.path + "/b";
  put_file(a + "/1-first", "one");
  put_file(a + "/2-gone", "two");
  // The filter serves as a hook here: when asked about 2-gone it removes the file, then returns
  // false so that the path stays in the exchange. 1-first sorts ahead of it and has been sent by
  // then.
  auto delete_on_ask = [&](std::string_view p) {
    if (p == "2-gone") fs::remove(a + "/2-gone");
    return false;
  };
  ExchangeResult r = sync_exchange(a, b, delete_on_ask);
  ASSERT_FALSE(r.dialed);
  EXPECT_EQ(r.dialed.error().message, "No such file or directory");
  EXPECT_EQ(r.dialed.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(r.served);
  EXPECT_EQ(slurp(b + "/1-first"), "one");

  auto refused = sync_dial("127.0.0.1:1", a, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Connection refused");
  // Three failures with different texts: nothing accepts the connection, the address has no port,
  // and the port 99999 is above 65535.
  EXPECT_EQ(sync_dial("no-port", a, {}).error().message, "invalid socket address");
  EXPECT_EQ(sync_dial("[::1]:99999", a, {}).error().message, "invalid port value");
}

// Frames a hostile peer sends: traversal paths, a symbolic link inside the receiving root
// that leads outside, and one ordinary file.
TEST(SyncExchange, ReceivedPathsStayInsideTheRoot) {
  ScratchDir t;
  const std::string root = t.path + "/root", outside = t.path + "/outside";
  fs::create_directories(outside);
  fs::create_directories(root + "/j");
  fs::create_symlink(outside, root + "/link");
  // The link's target does not exist; a write that followed the link would create it in the
  // outside folder, which the test later expects to be empty.
  fs::create_symlink(outside + "/target", root + "/j/filelink");
  std::string in = frame_bytes(1, "");
  // Each refused file is followed by another frame, so its contents must still be consumed, or the
  // next header would be read from the middle of "evil". A refusal does not end the exchange:
  // j/ok.md comes last and must arrive.
  for (std::string p : {"x/../y", "/etc/evil", "a\\..\\b", "c:/x", "a//b", "../outside/e", "./dot", "link/evil",
                        "j/filelink", "j/../../outside/e2"})
    in += file_frame(p, 9, "evil");
  in += file_frame(std::string("nul\0/x", 6), 9, "evil");
  in += file_frame("j/ok.md", 9, "fine");
  in += frame_bytes(3, "");
  ScriptStream s(in);
  auto got = sync_exchange(s, root, false, {});
  ASSERT_TRUE(got) << got.error().message;
  // Refused files are not counted as received.
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(slurp(root + "/j/ok.md"), "fine");
  EXPECT_TRUE(fs::is_empty(outside));
  SyncManifest m;
  collect_manifest(root, root, m);
  EXPECT_EQ(m.size(), 1u);
  // The link must also not be replaced by a regular file of the same name.
  EXPECT_TRUE(fs::is_symlink(root + "/j/filelink"));
}

// The contents of a FILE frame go to disk as they arrive: a large file does not cost its
// size in memory, and a connection that ends early leaves no file and no temporary behind.
class ChunkStream : public SyncStream {
 public:
  // Plays back head, then body bytes of 'z', then tail. The body is made up during reading and
  // never stored, so memory growth in the test below is not caused by the stream itself.
  ChunkStream(std::string head, uint64_t body, std::string tail)
      : head_(std::move(head)), body_(body), tail_(std::move(tail)) {}
  // A call reads from one part only and may return fewer bytes than asked for, even with more to
  // come; the reader has to loop.
  IoResult<size_t> read_some(char* buf, size_t n) override {
    if (hpos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - hpos_);
      std::memcpy(buf, head_.data() + hpos_, k);
      hpos_ += k;
      return k;
    }
    if (body_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, body_));
      std::memset(buf, 'z', k);
      body_ -= k;
      return k;
    }
    // Once the tail is used up k is 0, which the reader takes as the end of the stream.
    size_t k = std::min(n, tail_.size() - tpos_);
    std::memcpy(buf, tail_.data() + tpos_, k);
    tpos_ += k;
    return k;
  }
  IoStatus write_all(const char*, size_t) override { return {}; }

 private:
  std::string head_;
  uint64_t body_;
  std::string tail_;
  size_t hpos_ = 0, tpos_ = 0;
};

// Linux gives ru_maxrss in KiB. It is the peak of the whole process and never falls, so the
// difference of two readings is the growth of that peak.
long max_rss_kib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Returns the start of a FILE frame that announces len bytes of contents without holding them. It
// builds a frame with empty contents and overwrites the length behind the type byte. For "big.bin"
// and 96 MiB the total is 10 + 7 + 100663296 = 100663313, written as 06 00 00 11.
std::string file_head(std::string_view path, uint64_t len) {
  std::string f = file_frame(path, 1, "");
  uint32_t total = static_cast<uint32_t>(10 + path.size() + len);
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<char>(total >> (8 * (3 - i)));
  return f;
}

TEST(SyncExchange, FileContentsAreStreamed) {
  ScratchDir t;
  // 96 MiB stays below MAX_FRAME but is twice the 48 MiB of growth allowed below, so holding the
  // contents in memory would show.
  const uint64_t len = 96ull << 20;
  long before = max_rss_kib();
  ChunkStream whole(frame_bytes(1, "") + file_head("big.bin", len), len, frame_bytes(3, ""));
  auto got = sync_exchange(whole, t.path, false, {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(fs::file_size(t.path + "/big.bin"), len);
  EXPECT_LT(max_rss_kib() - before, 48 * 1024) << "contents held in memory";

  // 10 fixed bytes, 7 of path and MAX_FRAME - 17 of contents make a frame of exactly MAX_FRAME, so
  // the header is accepted. The stream then ends after 1 MiB.
  ChunkStream cut(frame_bytes(1, "") + file_head("cut.bin", MAX_FRAME - 17), 1 << 20, "");
  auto failed = sync_exchange(cut, t.path, false, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unexpected end of stream");
  // The one entry is big.bin from the first exchange. The directory is counted directly because
  // the manifest would hide a leftover temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
}

// ---- file operations -----------------------------------------------------------------

TEST(TalkFiles, AtomicWriteAndArchiveMove) {
  ScratchDir t;
  EXPECT_EQ(atomic_temp_name("order.md", 123), ".order.md.tmp-123");
  // A name that is not valid UTF-8 is replaced by "out".
  EXPECT_EQ(atomic_temp_name("bad\xFF", 5), ".out.tmp-5");
  EXPECT_TRUE(is_atomic_temp_name(".order.md.tmp-1"));
  EXPECT_FALSE(is_atomic_temp_name("order.md.tmp-1"));
  // None of these ends in a file name, so there is nothing to write to.
  for (const char* bad : {"", "/", "a/"}) {
    auto e = atomic_write(bad, "x");
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message, "dest has no parent dir");
    EXPECT_EQ(e.error().kind, IoErrorKind::InvalidInput);
  }
  const std::string doc = t.path + "/jobs/j1/order.md";
  // The folders jobs/j1 do not exist yet; the write creates them, and the second write replaces
  // the file.
  ASSERT_TRUE(atomic_write(doc, "one"));
  ASSERT_TRUE(atomic_write(doc, "two"));
  EXPECT_EQ(slurp(doc), "two");
  // A non-empty folder cannot be replaced by renaming a file onto it, so the write fails at its
  // last step. The two entries expected afterwards are order.md and dir.md.
  fs::create_directories(t.path + "/jobs/j1/dir.md/x");
  EXPECT_FALSE(atomic_write(t.path + "/jobs/j1/dir.md", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path + "/jobs/j1"), fs::directory_iterator()), 2)
      << "temporary left behind";

  // The target is an empty folder on purpose: a plain rename would silently replace it, so the
  // move has to check for existence itself.
  fs::create_directories(t.path + "/archive/taken");
  auto e = archive_move(t.path + "/jobs/j1", t.path + "/archive/taken");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "archive target already exists: " + t.path + "/archive/taken");
  EXPECT_EQ(e.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_TRUE(fs::exists(doc));
  // The parent archive/2026 is missing and is created by the move.
  ASSERT_TRUE(archive_move(t.path + "/jobs/j1", t.path + "/archive/2026/j1"));
  EXPECT_EQ(slurp(t.path + "/archive/2026/j1/order.md"), "two");
  EXPECT_FALSE(archive_move(t.path + "/jobs/none", t.path + "/archive/none"));
}

// A writer killed at any moment leaves the previous file whole.
TEST(TalkFiles, KillDuringAtomicWriteKeepsOldFile) {
  ScratchDir t;
  const std::string path = t.path + "/thread.md";
  // 4 MiB makes one write take long enough for the kill to land in the middle of it.
  const size_t size = 4 << 20;
  ASSERT_TRUE(atomic_write(path, std::string(size, 'A')));
  // The fixed seed gives the same sequence of delays on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop and so never returns into the test framework; the
      // parent's SIGKILL ends it. Its writes alternate, starting with 'B'.
      for (int i = 0;; ++i) (void)atomic_write(path, std::string(size, i % 2 ? 'A' : 'B'));
    }
    // Waits between 2 ms and just under 32 ms, so the kills fall at different points of the write.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Either letter is right, depending on how many renames finished. A short file or a mix of
    // letters would mean the target was written in place.
    std::string now = slurp(path);
    ASSERT_EQ(now.size(), size) << "round " << round;
    EXPECT_TRUE(now == std::string(size, 'A') || now == std::string(size, 'B')) << round;
  }
  SyncManifest m;  // temporaries of killed writers are never listed
  collect_manifest(t.path, t.path, m);
  EXPECT_EQ(m.size(), 1u);
}

// The peer's manifest is compared line by line as it arrives: only the entries of our own
// paths are kept (the others, and lines longer than any of ours, are passed over), an entry
// given twice counts as its last, and what the exchange holds comes from the budget and goes
// back to it at the end.
TEST(SyncExchange, PeerManifestKeepsOnlyOurPathsWithinTheBudget) {
  ScratchDir t;
  const std::string root = t.path + "/root";
  put_file(root + "/j1/order.md", "ours!", 2000);
  put_file(root + "/j2/order.md", "also ours", 2000);
  // The first line gives j2 our own size of 9, and the second is far longer than any of our paths.
  // The 2000 entries that follow name paths we do not have.
  std::string manifest = "9 3000 j2/order.md\r\n" + std::string(300000, 'x') + "\n";
  for (int i = 0; i < 2000; ++i) manifest += "1 1 other/" + std::to_string(i) + "\n";
  // Ours is 9 bytes from 2000. Had "5 1" counted, our newer j2 would be sent; the last line, 5
  // bytes from 3000, makes the peer's copy newer, so it stays.
  manifest += "5 1 j2/order.md\n5 3000 j2/order.md";  // the last line has no line end
  const std::string in = frame_bytes(1, manifest) + frame_bytes(3, "");
  auto budget = std::make_shared<SyncBudget>(1 << 20);
  ScriptStream s(in);
  auto got = sync_exchange(s, root, false, {}, {}, budget.get());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(budget->held(), 0u);
  // After our MANIFEST: j1, missing on the peer, goes; j2, as large there and newer, stays.
  const std::string& out = s.written();
  ASSERT_GE(out.size(), 5u);
  // The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is signed.
  const size_t own_len = (size_t(uint8_t(out[1])) << 24) | (size_t(uint8_t(out[2])) << 16) |
                         (size_t(uint8_t(out[3])) << 8) | size_t(uint8_t(out[4]));
  // Our own MANIFEST names both paths, so it is cut off, with its 5-byte header, before the
  // search.
  const std::string files = out.substr(5 + own_len);
  EXPECT_NE(files.find("j1/order.md"), std::string::npos);
  EXPECT_EQ(files.find("j2/order.md"), std::string::npos);

  SyncBudget tight(256);  // less than our own manifest takes
  ScriptStream refused(in);
  auto over = sync_exchange(refused, root, false, {}, {}, &tight);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "running exchanges hold their memory limit of manifests");
  // A refused exchange must also give back what it had taken, or later ones sharing the budget
  // would run short.
  EXPECT_EQ(tight.held(), 0u);
}

}  // namespace
}  // namespace torvane::talk
