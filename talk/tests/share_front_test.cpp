// The front handler in-process (fake WebDAV handler, no sockets), the body coalescing, the
// charset amendment and the request log.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "talk/src/webdav/blocking_pool.h"
#include "talk/src/webdav/front_handler.h"
#include "talk/src/webdav/request_log.h"
#include "talk/tests/support/fake_access_tables.h"
#include "talk/tests/support/share_fixture.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace torvane::talk;
using tvd_test::LogCapture;
using tvd_test::TempDir;

namespace {

// Drives one coroutine to its end on the calling thread. The io_context is local and run() returns
// once no work is left, so the references the coroutine holds to this frame stay valid throughout.
// The optional spares T a default constructor.
template <class T>
T run_sync(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await std::move(a); }, asio::detached);
  io.run();
  return std::move(*out);
}

// The pieces are kept apart because the coalescing test checks their sizes; all() joins them for
// tests that look at the content.
struct Drained {
  std::vector<std::string> pieces;
  bool error = false;
  std::string all() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

// Reads until the first piece that is not data, and notes whether that was an error. A null body
// gives no pieces and no error. The lambda is a temporary that lives until run_sync returns, so
// its captures outlast the coroutine.
Drained drain(std::unique_ptr<BodySource>& body) {
  return run_sync([&]() -> asio::awaitable<Drained> {
    Drained d;
    if (!body) co_return d;
    for (;;) {
      BodyPiece p = co_await body->next();
      if (p.kind == BodyPiece::Kind::Error) d.error = true;
      if (p.kind != BodyPiece::Kind::Data) break;
      d.pieces.push_back(p.data);
    }
    co_return d;
  }());
}

// A body made of given chunks, optionally failing at the end.
class ChunkBody : public BodySource {
 public:
  ChunkBody(std::vector<std::string> chunks, bool fail) : chunks_(std::move(chunks)), fail_(fail) {}
  asio::awaitable<BodyPiece> next() override {
    // Each call hands out one chunk. After the last one comes either the error or a default piece,
    // which ends the body.
    if (i_ < chunks_.size()) co_return BodyPiece{BodyPiece::Kind::Data, chunks_[i_++], {}};
    if (fail_) co_return BodyPiece{BodyPiece::Kind::Error, {}, "broken"};
    co_return BodyPiece{};
  }

 private:
  std::vector<std::string> chunks_;
  size_t i_ = 0;
  bool fail_;
};

// Copies of the fields, because the request itself is gone once call() has returned.
struct Seen {
  std::string method, target, destination, depth;
};

// Records what reaches the WebDAV handler and answers with `reply`.
struct FakeDav : DavHandlerBase {
  // Not owned. It points at the fixture's list, which outlives each handler, so requests seen by
  // several handlers end up in one place.
  std::vector<Seen>* seen;
  std::function<HttpResponse(const HttpRequest&)> reply;
  asio::awaitable<HttpResponse> handle(HttpRequest& req, BlockingPool&) override {
    // A missing header is recorded as an empty string, so a test cannot tell it from an empty one.
    seen->push_back({req.method, req.target, req.header("Destination").value_or(""), req.header("Depth").value_or("")});
    co_return reply(req);
  }
};

// Each call() runs the real front handler against a share on disk, with only the WebDAV handler
// replaced. The returned response shows what the client gets, and seen_ shows whether and in what
// form the request was passed on. An empty seen_ therefore means that the front handler answered
// by itself.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(share_.path / "sub");
    std::ofstream(share_.path / "a.txt") << "plain text";
    // The name is stored with the composed letter, bytes C3 A9. Requests below ask for e%CC%81,
    // the plain letter followed by a combining accent, which looks the same but has other bytes.
    std::ofstream(share_.path / "\xC3\xA9.txt") << "composed";
    // A link out of the share: /docs/out/etc leads to /etc, so a test can see that the front
    // handler does not follow it.
    fs::create_symlink("/", share_.path / "out");
    // The second share's name begins with the first one's, so matching by bare text prefix would
    // mix them up.
    served_->list = {{"docs", share_.str(), true}, {"docs2", other_.str(), true}};
    ctx_.served = served_;
    ctx_.pool = &pool_;
    ctx_.access = tables_;
    // The reply is copied when the handler is made, so a test must set reply_ before the call it
    // is meant for. The pair noted in roots_ shows which folder and share name were chosen.
    ctx_.make_handler = [this](const std::string& root, const std::string& name) {
      roots_.push_back(root + "|" + name);
      auto h = std::make_unique<FakeDav>();
      h->seen = &seen_;
      h->reply = reply_;
      return h;
    };
  }

  // The default peer is loopback, which counts as the owner, so tests that are not about callers
  // need no access tables.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& dest = "",
                    const std::string& peer = "127.0.0.1") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    if (!dest.empty()) req.headers.set("Destination", dest);
    ConnectionInfo conn;
    conn.peer = asio::ip::make_address(peer);
    conn.local = asio::ip::make_address(conn.peer.is_v4() ? "127.0.0.1" : "::1");
    return run_sync(front_handler(req, ctx_, conn));
  }

  LogCapture log_;
  TempDir share_{"front"}, other_{"front2"};
  // Shared with ctx_, as is tables_, so a share or grant that a test adds later counts from the
  // next call on.
  ServedSharesPtr served_ = std::make_shared<ServedShares>();
  std::shared_ptr<tvd_test::FakeAccessTables> tables_ = std::make_shared<tvd_test::FakeAccessTables>();
  // Declared before ctx_, which holds a plain pointer to it, so the pool is destroyed after the
  // context.
  BlockingPool pool_{4};
  FrontContext ctx_;
  std::vector<Seen> seen_;
  std::vector<std::string> roots_;
  std::function<HttpResponse(const HttpRequest&)> reply_ = [](const HttpRequest&) {
    HttpResponse r = status_response(200);
    r.body = string_body("ok");
    return r;
  };
};

}  // namespace

TEST_F(FrontTest, SourceAddresses) {
  struct Case {
    const char* peer;
    bool passes;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"100.127.255.255", true},
      {"100.64.0.1", true},
      {"fd2f:9c0a:71e4::1:2", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.1.10", false},
      {"fe80::1", false},
      {"100.128.0.1", false},
      {"fd00::1", false},
      {"::ffff:192.168.1.10", false},
      {"0.0.0.0", false},
      {"::", false},
      {"fd2f:9c0a:71e5::1", false},
  };
  // The overlay callers are the own account's peers (the caller rules are tested below).
  for (const char* a : {"100.127.255.255", "100.64.0.1", "fd2f:9c0a:71e4::1:2"})
    tables_->own_peers.insert(*torvane::parse_ip(a));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    // The log grows over the whole loop, so each case compares with the counts taken before its
    // own call.
    size_t refused = log_.count("webdav: refused non-overlay source");
    size_t logged = log_.count("=>");
    HttpResponse r = call("GET", "/docs/a.txt", "", c.peer);
    EXPECT_EQ(r.status, c.passes ? 200u : 403u) << c.peer;
    EXPECT_EQ(log_.count("webdav: refused non-overlay source"), refused + (c.passes ? 0 : 1));
    if (!c.passes) {
      // The refusal must be the last line, and it names the peer as it came, with the ::ffff:
      // prefix if it had one.
      EXPECT_NE(log_.lines().back().find("webdav: refused non-overlay source " + std::string(c.peer)),
                std::string::npos);
    }
    EXPECT_EQ(log_.count("=>") > logged, c.passes) << c.peer;  // request line only when served
  }
}

TEST_F(FrontTest, RoutingTable) {
  // The share name is compared after percent-decoding and with its letter case, so d%6Fcs is found
  // and Docs is not. The reserved name is hidden in any case, with blanks around it,
  // percent-encoded, and in a Destination as well. Only GET on a folder without its final slash is
  // redirected; PUT on the same path goes through.
  struct Case {
    const char* method;
    const char* target;
    const char* dest;
    unsigned status;
    const char* handler_target;  // what the WebDAV handler saw, nullptr: not reached
  } cases[] = {
      {"GET", "//docs/a.txt", "", 200, "//docs/a.txt"},
      {"GET", "/d%6Fcs/a.txt", "", 200, "/d%6Fcs/a.txt"},
      {"GET", "/Docs/a.txt", "", 404, nullptr},
      {"GET", "/nosuch/", "", 404, nullptr},
      {"GET", "/docs/.torvane/x", "", 404, nullptr},
      {"GET", "/nosuch/%2Etorvane", "", 404, nullptr},
      {"PROPFIND", "/docs/%20.TORVANE%20/", "", 404, nullptr},
      {"COPY", "/docs/a.txt", "http://h:9800/docs/.TORVANE/y", 404, nullptr},
      {"GET", "/docs", "", 301, nullptr},
      {"GET", "/docs/sub", "", 301, nullptr},
      {"PUT", "/docs/", "", 200, "/docs/"},
      {"PUT", "/docs/sub", "", 200, "/docs/sub"},
      // nothing outside the share is ever a folder page
      {"GET", "/docs/..%2F..%2Fetc/", "", 200, "/docs/..%2F..%2Fetc/"},
      {"GET", "/docs/C:%5CWindows/", "", 200, "/docs/C:%5CWindows/"},
      {"GET", "/docs/out/", "", 200, "/docs/out/"},
      {"GET", "/docs/out/etc", "", 200, "/docs/out/etc"},
      // another Unicode form reaches the stored name; the query stays
      {"GET", "/docs/e%CC%81.txt?x=1", "", 200, "/docs/%C3%A9.txt?x=1"},
      {"GET", "/docs/%C3%A9.txt", "", 200, "/docs/%C3%A9.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Emptied for each case, so that a size of one speaks for this call alone.
    seen_.clear();
    HttpResponse r = call(c.method, c.target, c.dest);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.handler_target) {
      ASSERT_EQ(seen_.size(), 1u) << c.target;
      EXPECT_EQ(seen_[0].target, c.handler_target);
    } else {
      EXPECT_TRUE(seen_.empty()) << c.target;
    }
  }
  // The slash goes before the query, not at the end of the whole target.
  EXPECT_EQ(call("GET", "/docs/sub?x=1").headers["Location"], "/docs/sub/?x=1");
  EXPECT_EQ(call("GET", "/docs").headers["Location"], "/docs/");
  // A doubled leading slash never makes a protocol-relative link.
  EXPECT_EQ(call("GET", "//docs").headers["Location"], "/docs/");
  EXPECT_EQ(call("GET", "///docs/sub").headers["Location"], "/docs/sub/");
  // The link up must be built from the cleaned path. Copied from the target it would be //docs/,
  // which a browser reads as a host named docs.
  HttpResponse page = call("GET", "//docs/sub/");
  EXPECT_EQ(page.status, 200u);
  std::string html = drain(page.body).all();
  EXPECT_EQ(html.find("href=\"//"), std::string::npos);
  EXPECT_NE(html.find("<li class=\"up\"><a class=\"row\" href=\"/docs/\">"), std::string::npos);
  // The handler is made for the share's folder and decoded name.
  roots_.clear();
  call("GET", "/d%6Fcs/a.txt");
  ASSERT_EQ(roots_.size(), 1u);
  // The encoded name d%6Fcs has become docs, next to the folder from the served list.
  EXPECT_EQ(roots_[0], share_.str() + "|docs");
  // The request log keeps the path as received.
  EXPECT_TRUE(log_.contains("webdav: 127.0.0.1 -> 127.0.0.1 GET /docs/e%CC%81.txt => 200"));
}

TEST_F(FrontTest, NothingInAMemberFolderBecomesAnEnginesSettings) {
  const fs::path member = share_.path / "guests" / "lee@other.com";
  fs::create_directories(member / "My AI" / ".claude");
  // Added after SetUp, which works because ctx_ holds the same list.
  served_->list.push_back({"lee@other.com", member.string(), true});
  // Names are judged after decoding, so %2F splits a path and %2E is a dot, and letter case does
  // not matter, as .Codex shows. For MOVE and COPY the destination counts: x.json and dir are
  // harmless themselves, yet both are refused for where they would land.
  struct Case {
    const char* method;
    const char* target;
    const char* dest;
    unsigned status;
  } cases[] = {
      {"PUT", "/lee@other.com/My%20AI/.claude/settings.json", "", 403},
      {"PUT", "/lee@other.com/My%20AI%2F.claude%2Fsettings.local.json", "", 403},
      {"PUT", "/lee@other.com/.mcp.json", "", 403},
      {"MKCOL", "/lee@other.com/My%20AI/.Codex", "", 403},
      {"PROPPATCH", "/lee@other.com/My%20AI/.claude", "", 403},
      {"LOCK", "/lee@other.com/My%20AI/.gemini/settings.json", "", 403},
      {"MOVE", "/lee@other.com/x.json", "http://h:9800/lee@other.com/My%20AI/.claude/settings.json", 403},
      {"COPY", "/lee@other.com/dir", "http://h:9800/lee@other.com/My%20AI/%2Eagents", 403},
      // reading and removing them stays; so do other names and other shares
      {"GET", "/lee@other.com/My%20AI/.claude/settings.json", "", 200},
      {"DELETE", "/lee@other.com/My%20AI/.claude", "", 200},
      {"PUT", "/lee@other.com/My%20AI/claude.txt", "", 200},
      {"PUT", "/docs/.claude/settings.json", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    seen_.clear();
    HttpResponse r = call(c.method, c.target, c.dest);
    EXPECT_EQ(r.status, c.status);
    // Ties the two outcomes together: a refused request never reaches the WebDAV handler, and an
    // allowed one does.
    EXPECT_EQ(seen_.empty(), c.status == 403u);
  }
}

TEST_F(FrontTest, DestinationRewrite) {
  // Only a destination in the same share as the target is changed to the stored spelling, and only
  // for MOVE and COPY. A name that is not on disk, like b.txt, stays as sent, and so does the
  // scheme and host part. The docsx row guards against taking it for docs because of its first
  // four letters.
  struct Case {
    const char* method;
    const char* dest;
    const char* seen;
  } cases[] = {
      {"MOVE", "http://h:9800/docs/e%CC%81.txt", "http://h:9800/docs/%C3%A9.txt"},
      {"COPY", "/docs/e%CC%81.txt", "/docs/%C3%A9.txt"},
      {"MOVE", "http://h:9800/docs/b.txt", "http://h:9800/docs/b.txt"},
      {"MOVE", "http://h:9800/docs2/e%CC%81.txt", "http://h:9800/docs2/e%CC%81.txt"},
      {"MOVE", "http://h:9800/docsx/e%CC%81.txt", "http://h:9800/docsx/e%CC%81.txt"},
      {"PROPPATCH", "/docs/e%CC%81.txt", "/docs/e%CC%81.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.dest);
    seen_.clear();
    call(c.method, "/docs/a.txt", c.dest);
    // Even a destination outside any share is passed on, so the answer to it is left to the WebDAV
    // handler.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].destination, c.seen) << c.dest;
  }
}

TEST_F(FrontTest, MkcolOnExistingCollection) {
  // A 500 alone does not say why MKCOL failed, so the front handler then asks whether the folder
  // is there. A probe answer of 207 means it is, and the client gets 405, the WebDAV answer for a
  // path already in use. With 404 the 500 stands. Other answers, 409 included, are returned as
  // they are, even though the probe would have found something.
  struct Case {
    unsigned mkcol, probe, expected;
  } cases[] = {
      {500, 207, 405},
      {500, 404, 500},
      {201, 207, 201},
      {409, 207, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MKCOL " + std::to_string(c.mkcol) + ", probe " + std::to_string(c.probe));
    // Captures the case by value, because reply_ lives on after this turn of the loop.
    reply_ = [c](const HttpRequest& req) { return status_response(req.method == "MKCOL" ? c.mkcol : c.probe); };
    seen_.clear();
    EXPECT_EQ(call("MKCOL", "/docs/sub/").status, c.expected);
    if (c.mkcol == 500) {
      // The second request is the probe: same target, and depth 0 so that it asks about the folder
      // itself and not its contents.
      ASSERT_EQ(seen_.size(), 2u);
      EXPECT_EQ(seen_[1].method, "PROPFIND");
      EXPECT_EQ(seen_[1].target, "/docs/sub/");
      EXPECT_EQ(seen_[1].depth, "0");
    } else {
      EXPECT_EQ(seen_.size(), 1u);
    }
  }
}

TEST_F(FrontTest, PropfindHidesTheReservedEntry) {
  const std::string body =
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/docs/sub/</D:href></D:response>"
      "<D:response><D:href>/docs/sub/.torvane/</D:href></D:response></D:multistatus>";
  reply_ = [&](const HttpRequest&) {
    HttpResponse r = status_response(207);
    r.headers.set("Content-Length", std::to_string(body.size()));
    // Sent in two chunks, cut at byte 50, just before the bracket that closes the root tag. A
    // filter working on single chunks would see broken XML.
    r.body = std::make_unique<ChunkBody>(std::vector<std::string>{body.substr(0, 50), body.substr(50)}, false);
    return r;
  };
  // Without the entry on disk the answer streams through unchanged.
  fs::create_directories(share_.path / "sub" / ".torvane-old");
  // The reply text names .torvane, but the folder holds only .torvane-old. The unchanged answer
  // shows that the decision to filter comes from the disk and not from the text, and that a longer
  // name is no match.
  HttpResponse plain = call("PROPFIND", "/docs/sub/");
  EXPECT_EQ(plain.headers["Content-Length"], std::to_string(body.size()));
  EXPECT_EQ(drain(plain.body).all(), body);

  // The entry in any letter case makes the answer filtered.
  fs::create_directories(share_.path / "sub" / ".ToRVane");
  HttpResponse filtered = call("PROPFIND", "/docs/sub/");
  EXPECT_EQ(filtered.status, 207u);
  // The old length would be too large once an entry is cut out, so the header has to go.
  EXPECT_EQ(filtered.headers.count("Content-Length"), 0u);
  std::string text = drain(filtered.body).all();
  EXPECT_NE(text.find("/docs/sub/</D:href>"), std::string::npos);
  EXPECT_EQ(text.find(".torvane"), std::string::npos);

  // A body that fails while it is read for filtering gives 500.
  reply_ = [&](const HttpRequest&) {
    HttpResponse r = status_response(207);
    r.body = std::make_unique<ChunkBody>(std::vector<std::string>{"<D:multi"}, true);
    return r;
  };
  // The .ToRVane folder made above is still there and is what sends this answer through the
  // filter. Without it the body would be streamed on, and its failure would come too late to
  // change the status.
  EXPECT_EQ(call("PROPFIND", "/docs/sub/").status, 500u);
}

TEST_F(FrontTest, CharsetOfFilesFromTheHandler) {
  // The handler gives the same bare type whatever the file is, so any charset seen below was added
  // by the front handler after looking at the file on disk.
  reply_ = [](const HttpRequest&) {
    HttpResponse r = status_response(200);
    r.headers.set("Content-Type", "text/plain");
    return r;
  };
  EXPECT_EQ(call("GET", "/docs/a.txt").headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(call("HEAD", "/docs/a.txt").headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(call("PUT", "/docs/a.txt").headers["Content-Type"], "text/plain");  // not GET or HEAD
  // A link that leaves the share is never opened for sniffing.
  EXPECT_EQ(call("GET", "/docs/out/etc/hostname").headers["Content-Type"], "text/plain");
}

TEST(CoalesceBody, PiecesOfAtLeast64KiB) {
  // Builds a body of total bytes in chunks of the given size, the last one holding the rest:
  // 100000 by 4096 gives 24 full chunks and one of 1696 bytes.
  auto make = [](size_t total, size_t chunk, bool fail) {
    std::vector<std::string> chunks;
    for (size_t off = 0; off < total; off += chunk) chunks.emplace_back(std::min(chunk, total - off), 'x');
    return coalesce_body(std::make_unique<ChunkBody>(chunks, fail));
  };
  auto sizes = [](const Drained& d) {
    std::vector<size_t> s;
    for (const auto& p : d.pieces) s.push_back(p.size());
    return s;
  };
  auto small = make(10, 10, false);
  EXPECT_EQ(sizes(drain(small)), (std::vector<size_t>{10}));
  auto big = make(100000, 4096, false);
  // Sixteen chunks of 4096 make exactly 65536, which is sent at once. The other 34464 bytes never
  // reach the limit and go out when the body ends.
  EXPECT_EQ(sizes(drain(big)), (std::vector<size_t>{65536, 34464}));
  auto large_chunks = make(300000, 200000, false);
  // The limit is a minimum, not a maximum: a chunk already above it is passed on whole and not cut
  // to 65536.
  EXPECT_EQ(sizes(drain(large_chunks)), (std::vector<size_t>{200000, 100000}));
  auto failing = make(70000, 4096, true);
  // Of the 70000 bytes, 4464 are still waiting when the error arrives.
  Drained f = drain(failing);
  EXPECT_TRUE(f.error);
  EXPECT_EQ(sizes(f), (std::vector<size_t>{65536}));  // the buffered rest is not sent
}

TEST(CharsetAmendment, Table) {
  TempDir d("charset");
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(d.path / name, std::ios::binary) << bytes;
    return (d.path / name).string();
  };
  std::string utf8 = file("u.txt", "h\xC3\xA9llo");
  // The byte E9 opens a three-byte character in UTF-8, but a plain "l" follows, so the text is
  // invalid.
  std::string legacy = file("l.txt", "h\xE9llo");
  std::string empty = file("e.txt", "");
  // 8192nd byte inside a three-byte character; and an invalid byte early in a long file
  std::string cut(8191, 'a');
  // The three bytes sit at offsets 8191 to 8193. A check of the first 8192 bytes sees only the
  // opening EA, and must take that for a cut character and not for an invalid one.
  cut += "\xEA\xB0\x80";
  std::string cut_file = file("cut.txt", cut);
  // FF occurs nowhere in UTF-8, and as the very first byte it cannot be excused as a cut at the
  // end.
  std::string bad_early = file("bad.txt", "\xFF" + std::string(9000, 'a'));
  // A charset is added only to text-like types, among them those ending in +xml or +json, and only
  // if the file can be read and holds valid UTF-8. An empty file passes as valid. A charset
  // already given wins, whatever its spelling, and a type with bytes outside ASCII is left alone.
  // The original spelling and parameters are kept, with the charset put at the end.
  struct Case {
    std::string type, path, expected;
  } cases[] = {
      {"text/plain", utf8, "text/plain; charset=utf-8"},
      {"text/plain", legacy, "text/plain"},
      {"text/html; Charset=ISO-8859-1", utf8, "text/html; Charset=ISO-8859-1"},
      {"image/png", utf8, "image/png"},
      {"application/octet-stream", utf8, "application/octet-stream"},
      {"application/pdf", utf8, "application/pdf"},
      {"application/xhtml+xml", utf8, "application/xhtml+xml; charset=utf-8"},
      {"image/svg+xml", utf8, "image/svg+xml; charset=utf-8"},
      {"application/ld+json", utf8, "application/ld+json; charset=utf-8"},
      {"TEXT/CSV", utf8, "TEXT/CSV; charset=utf-8"},
      {"text/plain ; q=1", utf8, "text/plain ; q=1; charset=utf-8"},
      {"text/plain", empty, "text/plain; charset=utf-8"},
      {"text/plain", cut_file, "text/plain; charset=utf-8"},
      {"text/plain", bad_early, "text/plain"},
      {"text/plain", (d.path / "missing").string(), "text/plain"},
      {"text/pl\xC3\xA1in", utf8, "text/pl\xC3\xA1in"},
  };
  for (const auto& c : cases) {
    HttpFields h;
    h.set("Content-Type", c.type);
    amend_text_charset(h, c.path);
    EXPECT_EQ(std::string(h["Content-Type"]), c.expected) << c.type << " " << c.path;
  }
}

TEST(RequestLog, SameLineAtMostEvery30Seconds) {
  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  const std::string line = "webdav: 100.64.0.9 -> 100.64.0.1 PROPFIND /docs/ => 207";
  // The calls come 10 seconds apart, yet the line appears at 0, 30 and 60, because the wait runs
  // from the last line written. Counted from the last call, it would never run out under steady
  // requests. The call at 70 comes only 10 seconds after a line and is dropped.
  for (int s = 0; s <= 70; s += 10)
    log_request_at("100.64.0.9", "100.64.0.1", "PROPFIND", "/docs/", 207, t0 + std::chrono::seconds(s));
  EXPECT_EQ(log.count(line), 3u);  // at 0, 30 and 60 s
  // A different status, and a different address pair, are lines of their own.
  log_request_at("100.64.0.9", "100.64.0.1", "PROPFIND", "/docs/", 404, t0 + std::chrono::seconds(71));
  log_request_at("fd2f:9c0a:71e4::9", "fd2f:9c0a:71e4::1", "PROPFIND", "/docs/", 207, t0 + std::chrono::seconds(71));
  // Three lines from the loop and one each for the new status and the new address pair.
  EXPECT_EQ(log.lines().size(), 5u);
  // A stored time later than now counts as no time at all.
  log_request_at("100.64.0.9", "100.64.0.1", "PROPFIND", "/docs/", 207, t0);
  EXPECT_EQ(log.count(line), 3u);
}

// A connection that did not arrive on the tunnel adapter is refused before anything else but
// the source test, with a line of its own and no request line.
TEST_F(FrontTest, ConnectionOffTheAdapterIsRefused) {
  // Built by hand, because call() sets neither arrival_ok nor a local address of choice.
  HttpRequest req;
  req.method = "GET";
  req.target = "/docs/a.txt";
  ConnectionInfo conn;
  conn.peer = asio::ip::make_address("100.64.9.9");
  conn.local = asio::ip::make_address("198.18.0.1");
  conn.arrival_ok = false;
  // The peer is made one of the account's own, so it would pass every other test and the refusal
  // can only come from arrival_ok.
  tables_->own_peers.insert(*torvane::parse_ip("100.64.9.9"));
  EXPECT_EQ(run_sync(front_handler(req, ctx_, conn)).status, 403u);
  EXPECT_TRUE(log_.contains("webdav: refused 100.64.9.9 -> 198.18.0.1 (not arrived on the tunnel adapter)"));
  EXPECT_FALSE(log_.contains("=>"));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(FrontTest, GuestsReachOnlyWhatIsGranted) {
  tables_->accounts = {{*torvane::parse_ip("100.70.0.5"), 7}};
  tables_->files = {{7, {"docs/a.txt"}}};
  auto as_guest = [&](const std::string& method, const std::string& target) {
    HttpRequest req;
    req.method = method;
    req.target = target;
    ConnectionInfo conn;
    // Both addresses are in IPv4-mapped form while the table holds plain IPv4, so the guest is
    // found only if the mapping is undone first.
    conn.peer = asio::ip::make_address("::ffff:100.99.0.7");
    conn.local = asio::ip::make_address("::ffff:100.70.0.5");
    seen_.clear();
    return run_sync(front_handler(req, ctx_, conn)).status;
  };
  EXPECT_EQ(as_guest("GET", "/docs/a.txt"), 200u);
  // The grant is for reading this one file. A write gets 404 and not 403, so the answer does not
  // tell the guest that the file exists.
  EXPECT_EQ(as_guest("PUT", "/docs/a.txt"), 404u);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(as_guest("GET", "/docs/"), 404u);  // same answer as a share that does not exist
  EXPECT_EQ(as_guest("GET", "/nosuch/"), 404u);
  // An entry of 0 opens the share to every guest. The grant on the file then no longer limits
  // anything, and the PUT that failed above goes through.
  tables_->acl = {{"docs", {0}}};
  EXPECT_EQ(as_guest("PUT", "/docs/a.txt"), 200u);
  EXPECT_TRUE(log_.contains("webdav: ::ffff:100.99.0.7 -> ::ffff:100.70.0.5 PUT /docs/a.txt => 200"));
}
