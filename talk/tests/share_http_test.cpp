// The share server over real sockets: HTTP framing (bare LF heads, keep-alive, pipelining,
// 100-continue, chunked bodies), GET features, confinement to the share, WebDAV answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "talk/src/webdav/dav_handler.h"
#include "talk/src/webdav/share_server.h"
#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace torvane::talk;
using namespace tvd_test;

namespace {

// Counts matches by restarting the search one character after each hit, so overlapping matches
// count too: "aa" in "aaa" gives 2. An empty part matches at each position and at the end, giving
// s.size() + 1.
size_t occurrences(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

// Puts one temporary directory with one known file behind the shared server fixture. The tests
// reach it through p() for raw request paths, through url_ for outside programs that need a full
// address, and through docs_ to look at the disk directly.
class HttpTest : public ShareServerFixture {
 protected:
  // The base SetUp has to run first, since share() and base() depend on what it prepares. The 11
  // bytes of a.txt are relied on elsewhere: tests look for "hello world" and for Content-Length:
  // 11.
  void SetUp() override {
    ShareServerFixture::SetUp();
    std::ofstream(docs_.path / "a.txt") << "hello world";
    url_ = share(docs_.str());
    name_ = url_.substr(base().size() + 1);
    name_.pop_back();
  }
  // One request with Connection: close; the whole answer.
  std::string exchange(const std::string& method, const std::string& path, const std::string& headers = "",
                       const std::string& body = "") {
    Client c(port_);
    // Asking for the close lets the read run to the end of the stream without working out where
    // the answer ends. The headers argument is pasted in as it is, so every line in it must end
    // with \r\n.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    // A PUT states its length even when it is zero; other methods do so only when they carry a
    // body. A caller that passes its own Content-Length along with a body would therefore send
    // two.
    if (!body.empty() || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.send(req + "\r\n" + body);
    return c.read();
  }
  // Nothing is escaped here, which the confinement tests depend on: percent escapes, dot segments
  // and raw bytes reach the server exactly as written.
  std::string p(const std::string& rest) const { return "/" + name_ + "/" + rest; }

  TempDir docs_{"http"};
  std::string url_, name_;
};

}  // namespace

TEST_F(HttpTest, HeadsWithBareLineFeedsAndKeepAlive) {
  Client c(port_);
  // Bare LF, mixed line ends, and two requests in one write on one connection.
  c.send("GET " + p("a.txt") + " HTTP/1.1\nHost: 127.0.0.1\n\nGET " + p("a.txt") +
         " HTTP/1.1\r\nHost: 127.0.0.1\nConnection: close\r\n\n");
  // Only the second request asks for the close, so two answers show that the first left the
  // connection open and that the bytes already read behind its head were kept as the next request.
  std::string got = c.read();
  EXPECT_EQ(occurrences(got, "HTTP/1.1 200 OK\r\n"), 2u) << got;
  EXPECT_EQ(occurrences(got, "hello world"), 2u);
  EXPECT_TRUE(c.closed());
  // HTTP/1.0 without keep-alive ends after the answer.
  Client old(port_);
  old.send("GET " + p("a.txt") + " HTTP/1.0\r\n\r\n");
  std::string o = old.read();
  EXPECT_NE(o.find("hello world"), std::string::npos);
  EXPECT_TRUE(old.closed());
  // A broken head gets 400 and the end of the connection.
  EXPECT_EQ(exchange("GET", "no-slash\x01").rfind("HTTP/1.1 400", 0), 0u);
  // The log line must name both addresses: port 0 lets the system choose a port, so the one really
  // bound is known only after the bind.
  EXPECT_TRUE(log_->contains("webdav: serving on 127.0.0.1:" + std::to_string(port_) + " (requested 127.0.0.1:0)"));
}

TEST_F(HttpTest, ExpectContinueAndChunkedBodies) {
  {
    Client c(port_);
    c.send("PUT " + p("up.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body is held back until this interim answer has come. Comparing the whole text also
    // shows that no final answer was sent along with it.
    EXPECT_EQ(c.read("\r\n\r\n", 3000), "HTTP/1.1 100 Continue\r\n\r\n");
    // Drops the interim answer, so that the check at position 0 below looks at the final status
    // line and not at the 100.
    c.clear();
    c.send("abcde");
    EXPECT_EQ(c.read("\r\n\r\n").rfind("HTTP/1.1 201 Created", 0), 0u);
    EXPECT_EQ(slurp(docs_.path / "up.txt"), "abcde");
  }
  {
    // Refused before the body: no 100, the final answer, and the connection ends.
    Client c(port_);
    c.send("PUT " + p("nodir/up.txt") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string got = c.read();
    EXPECT_EQ(got.rfind("HTTP/1.1 409", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
  // An expectation other than 100-continue is refused with 417, even though the body was sent
  // along with the head.
  EXPECT_EQ(exchange("PUT", p("x.txt"), "Expect: tea\r\n", "abc").rfind("HTTP/1.1 417", 0), 0u);
  {
    Client c(port_);
    // Three chunks of 5, 1 and 6 bytes make up "hello world!", the middle one with an extension
    // that must not end up in the file. The GET follows in the same write, so it is understood
    // only if the server finds the exact end of the chunked body, and it sees the text only if the
    // upload is in place by then.
    c.send("PUT " + p("chunked.txt") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n"
           "GET " +
           p("chunked.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string got = c.read();
    EXPECT_EQ(got.rfind("HTTP/1.1 201 Created", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nhello world!"), std::string::npos);
  }
  // Replacing answers 204; the old file stays whole until the new one is complete.
  {
    Client c(port_);
    c.send("PUT " + p("a.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345");
    // Only 5 of the 10 announced bytes were sent, so no answer is due. The read serves as a pause
    // of up to 300 ms in which the server can take in the first half.
    c.read("", 300);
    EXPECT_EQ(slurp(docs_.path / "a.txt"), "hello world");
  }  // the client goes away mid-body
  EXPECT_EQ(slurp(docs_.path / "a.txt"), "hello world");
  // The abandoned upload must leave no partial file behind in the shared directory either, not
  // just leave the old content alone.
  for (const auto& e : fs::directory_iterator(docs_.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  EXPECT_EQ(exchange("PUT", p("a.txt"), "", "new").rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(slurp(docs_.path / "a.txt"), "new");
}

TEST_F(HttpTest, GetRangesAndConditions) {
  std::ofstream(docs_.path / "r.bin") << "0123456789";
  std::string head = exchange("HEAD", p("r.bin"));
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  size_t e = head.find("ETag: ");
  ASSERT_NE(e, std::string::npos);
  // Takes the value between "ETag: " (6 characters) and the line end. The quotes stay on it, so it
  // can be pasted into If-Range, If-Match or If-None-Match unchanged.
  std::string etag = head.substr(e + 6, head.find("\r\n", e) - e - 6);
  // The file is the ten digits, so each byte equals its offset and the expected bodies can be read
  // off the ranges. Both ends are inclusive: 2-4 gives three bytes, -3 means the last three, and
  // 8-100 is clipped to 8-9. Offset 10 is just past the end, hence 416. A list of ranges, or an
  // If-Range that does not match, gives the whole file with 200. If-None-Match also accepts the
  // tag with a W/ prefix.
  struct Case {
    std::string headers;
    std::string status, body;
  } cases[] = {
      {"Range: bytes=2-4\r\n", "206", "234"},
      {"Range: bytes=-3\r\n", "206", "789"},
      {"Range: bytes=7-\r\n", "206", "789"},
      {"Range: bytes=8-100\r\n", "206", "89"},
      {"Range: bytes=10-\r\n", "416", ""},
      {"Range: bytes=1-2,4-5\r\n", "200", "0123456789"},
      {"Range: bytes=2-4\r\nIf-Range: \"other\"\r\n", "200", "0123456789"},
      {"Range: bytes=2-4\r\nIf-Range: " + etag + "\r\n", "206", "234"},
      {"Range: bytes=2-4\r\nIf-Range: \r\n", "200", "0123456789"},  // empty: names nothing
      {"Range: bytes=2-4\r\nIf-Range:  \t\r\n", "200", "0123456789"},
      {"If-None-Match: " + etag + "\r\n", "304", ""},
      {"If-None-Match: \"x\", W/" + etag + "\r\n", "304", ""},
      {"If-Match: \"x\"\r\n", "412", ""},
      {"If-Modified-Since: Sun, 01 Jan 2090 00:00:00 GMT\r\n", "304", ""},
      {"If-Modified-Since: Sun, 01 Jan 1995 00:00:00 GMT\r\n", "200", "0123456789"},
  };
  for (const auto& c : cases) {
    std::string got = exchange("GET", p("r.bin"), c.headers);
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
    EXPECT_EQ(got.substr(9, 3), c.status) << c.headers << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body) << c.headers;
  }
  // The refusal still tells the client the real size, so it can ask again with a range that fits.
  EXPECT_NE(exchange("GET", p("r.bin"), "Range: bytes=10-\r\n").find("Content-Range: bytes */10"), std::string::npos);
  EXPECT_NE(exchange("GET", p("r.bin"), "Range: bytes=2-4\r\n").find("Content-Range: bytes 2-4/10"), std::string::npos);
  EXPECT_EQ(exchange("GET", p("missing.txt")).rfind("HTTP/1.1 404", 0), 0u);
  // A trailing slash asks for a directory, so an existing file is not found under that name.
  EXPECT_EQ(exchange("GET", p("a.txt/")).rfind("HTTP/1.1 404", 0), 0u);
}

// File bodies leave straight from the file: a reader that stalls past what the socket buffers
// hold still gets every byte (a range too, keep-alive after it), and a file cut short while it
// is sent ends the connection instead of padding or hanging.
TEST_F(HttpTest, FileBodiesToAStalledReaderAndAShrinkingFile) {
  std::string data(32 << 20, '\0');
  // Puts a letter at the start of each 4096-byte block, cycling through a to z, with zeros in
  // between. A block that is skipped, repeated or swapped with its neighbour then breaks the
  // comparison, which a file of zeros alone would not show.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i >> 12) % 26);
  std::ofstream(docs_.path / "big.bin", std::ios::binary) << data;
  {
    Client c(port_);
    // The range starts at 5, so the sent part is not aligned to a block and is data.size() - 5
    // bytes long. The second request waits behind it while the first answer is stalled, and its
    // close marks the end for the reader.
    c.send("GET " + p("big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=5-\r\n\r\nGET " + p("a.txt") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the server finds the socket full
    std::string got = c.read("", 120000);                         // to the end: the second answer closes the connection
    ASSERT_TRUE(c.closed()) << "the connection was still open after 120 s, " << got.size() << " bytes in";
    size_t body = got.find("\r\n\r\n") + 4;
    ASSERT_EQ(got.rfind("HTTP/1.1 206", 0), 0u) << got.substr(0, 200);
    // This has to stop the test on a short answer: the substr() further down throws if its start
    // lies past the end of what arrived.
    ASSERT_GE(got.size(), body + data.size() - 5);
    // The result is compared as a bool, so a mismatch does not print tens of megabytes into the
    // test log.
    EXPECT_TRUE(got.compare(body, data.size() - 5, data, 5, data.size() - 5) == 0);
    std::string rest = got.substr(body + data.size() - 5);
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK", 0), 0u) << rest.substr(0, 200);
    EXPECT_NE(rest.find("\r\n\r\nhello world"), std::string::npos);
  }
  {
    Client c(port_);
    c.send("GET " + p("big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head = c.read("\r\n\r\n", 60000);
    ASSERT_NE(head.find("Content-Length: " + std::to_string(data.size()) + "\r\n"), std::string::npos) << head;
    // By now the head has promised 32 MiB while most of the body cannot have left yet, as this
    // reader has stopped. Cutting the file to 1 MiB makes that promise impossible to keep, and
    // closing early is the way to tell the client.
    fs::resize_file(docs_.path / "big.bin", 1 << 20);
    std::string got = c.read("", 120000);
    EXPECT_TRUE(c.closed()) << "the connection was still open after 120 s, " << got.size() << " bytes in";
    EXPECT_LT(got.size(), data.size());
  }
}

TEST_F(HttpTest, NothingOutsideTheShareIsReadOrWritten) {
  TempDir outside("outside");
  std::ofstream(outside.path / "secret.txt") << "TOP-SECRET";
  // With this link, "root" followed by an absolute path leads to any place on the disk, while "up"
  // leads straight to the outside directory.
  fs::create_symlink("/", docs_.path / "root");
  fs::create_symlink(outside.path, docs_.path / "up");
  fs::create_directories(docs_.path / "in");
  fs::create_symlink("../a.txt", docs_.path / "in" / "inner");  // stays inside: followed
  // These paths reach the secret only if both temporary directories have the same parent. The
  // encoded form hides the dots and the slash, so a check made before the percent decoding would
  // see a single harmless-looking name.
  const std::string rel_out = "../" + outside.path.filename().string();
  const std::string enc_out = "%2e%2e%2f" + outside.path.filename().string();
  const std::string reads[] = {
      p(rel_out + "/secret.txt"),
      p("%2e%2e/" + outside.path.filename().string() + "/secret.txt"),
      p(enc_out + "%2fsecret.txt"),
      p("..%2F" + outside.path.filename().string() + "%2Fsecret.txt"),
      p("root" + outside.path.string() + "/secret.txt"),
      p("up/secret.txt"),
      p("in/..%2F..%2Fup/secret.txt"),
      p("%2E%2E/%2E%2E" + outside.path.string() + "/secret.txt"),
  };
  // Either 400 or 404 will do, so the test does not tie down whether a path is refused as
  // malformed or simply not found. PROPFIND goes through the same list because a listing could
  // give away names even where GET is refused.
  for (const auto& r : reads) {
    for (const char* m : {"GET", "PROPFIND"}) {
      std::string got = exchange(m, r, "Depth: 1\r\n");
      EXPECT_EQ(got.find("TOP-SECRET"), std::string::npos) << m << " " << r;
      EXPECT_TRUE(got.rfind("HTTP/1.1 400", 0) == 0 || got.rfind("HTTP/1.1 404", 0) == 0) << m << " " << r << got;
    }
  }
  std::string listing = exchange("PROPFIND", p(""), "Depth: 1\r\n");
  EXPECT_EQ(listing.find("/root/"), std::string::npos);  // links out of the share are not listed
  EXPECT_EQ(listing.find("/up/"), std::string::npos);
  EXPECT_NE(listing.find("/in/"), std::string::npos);
  EXPECT_NE(exchange("GET", p("in/inner")).find("hello world"), std::string::npos);

  const std::string dest_out = "Destination: http://127.0.0.1" + p("up/copied.txt") + "\r\n";
  // Covers escapes through the request path and through the Destination header, in both
  // directions: writing out of the share, and copying an outside file into it.
  struct Write {
    std::string method, path, headers;
  } writes[] = {
      {"PUT", p("up/new.txt"), ""},
      {"PUT", p("root" + outside.path.string() + "/new.txt"), ""},
      {"PUT", p(enc_out + "%2fnew.txt"), ""},
      {"PUT", p(rel_out + "/new.txt"), ""},
      {"MKCOL", p("up/newdir"), ""},
      {"DELETE", p("up/secret.txt"), ""},
      {"DELETE", p(rel_out + "/secret.txt"), ""},
      {"PROPPATCH", p("up/secret.txt"), ""},
      {"LOCK", p("up/locked.txt"), ""},
      {"COPY", p("a.txt"), dest_out},
      {"MOVE", p("a.txt"), "Destination: " + p(rel_out + "/moved.txt") + "\r\n"},
      {"MOVE", p("a.txt"), "Destination: " + p(enc_out + "%2fmoved.txt") + "\r\n"},
      {"COPY", p("up/secret.txt"), "Destination: " + p("stolen.txt") + "\r\n"},
      {"MOVE", p("up"), "Destination: " + p("up2/x") + "\r\n"},
  };
  for (const auto& w : writes) {
    std::string body = w.method == "PUT" ? "EVIL" : "";
    if (w.method == "PROPPATCH")
      body =
          "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"u:\">1</x>"
          "</D:prop></D:set></D:propertyupdate>";
    // The answer is dropped on purpose: whatever status each request gets, the test judges by what
    // is on the disk after all of them.
    exchange(w.method, w.path, w.headers, body);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside.path)) names.push_back(e.path().filename().string());
  // Comparing the full list of names catches a file created under any name as well as a deleted
  // one. With a single entry expected, the unspecified order of directory_iterator does not
  // matter.
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(slurp(outside.path / "secret.txt"), "TOP-SECRET");
  EXPECT_FALSE(fs::exists(docs_.path / "stolen.txt"));
  // Several of the refused requests were moves of this file, so it must not have been removed
  // before its target was turned down.
  EXPECT_EQ(slurp(docs_.path / "a.txt"), "hello world");
  EXPECT_FALSE(fs::exists(docs_.path.parent_path() / "moved.txt"));
  EXPECT_FALSE(fs::exists(docs_.path.parent_path() / "new.txt"));
}

TEST_F(HttpTest, DavAnswers) {
  // OPTIONS announces class 1 and 2.
  std::string opt = exchange("OPTIONS", p(""));
  EXPECT_NE(opt.find("DAV: 1,2\r\n"), std::string::npos);
  // Depth infinity (also by absence) is refused; a bad depth too.
  for (const char* h : {"Depth: infinity\r\n", ""}) {
    std::string got = exchange("PROPFIND", p(""), h);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_NE(got.find("<D:propfind-finite-depth/>"), std::string::npos);
  }
  EXPECT_EQ(exchange("PROPFIND", p(""), "Depth: 2\r\n").rfind("HTTP/1.1 400", 0), 0u);
  // A DTD (entities) and an oversized body are refused before anything is parsed.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><x>&b;</x></D:prop></D:propfind>";
  EXPECT_EQ(exchange("PROPFIND", p(""), "Depth: 0\r\n", laughs).rfind("HTTP/1.1 400", 0), 0u);
  // The padding alone is as long as the limit, so the document in front pushes the body over it.
  // Blanks after the root element are legal XML, which leaves the size as the one reason to
  // refuse.
  std::string huge = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>" +
                     std::string(kDavXmlBodyLimit, ' ');
  EXPECT_EQ(exchange("PROPFIND", p(""), "Depth: 0\r\n", huge).rfind("HTTP/1.1 413", 0), 0u);
  // Quota is reported when asked for.
  std::string q = exchange("PROPFIND", p(""), "Depth: 0\r\n",
                           "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:quota-available-bytes/>"
                           "<D:quota-used-bytes/><D:nosuch/></D:prop></D:propfind>");
  EXPECT_NE(q.find("<D:quota-available-bytes>"), std::string::npos);
  // An unknown property does not fail the request: it is listed under its own 404 status, next to
  // the properties that were found.
  EXPECT_NE(q.find("<D:nosuch/></D:prop><D:status>HTTP/1.1 404 Not Found"), std::string::npos);

  // Locks are granted with fresh tokens, twice, and bind nobody.
  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";
  std::string l1 = exchange("LOCK", p("a.txt"), "Timeout: Second-60\r\n", lockinfo);
  std::string l2 = exchange("LOCK", p("a.txt"), "", lockinfo);
  EXPECT_EQ(l1.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(l2.rfind("HTTP/1.1 200", 0), 0u);
  // "Lock-Token: <" is 13 characters long, and the token runs from there to the next '>'. A
  // missing header gives an empty string, which then fails the prefix check below.
  auto token = [](const std::string& s) {
    size_t t = s.find("Lock-Token: <");
    return t == std::string::npos ? std::string() : s.substr(t + 13, s.find('>', t) - t - 13);
  };
  EXPECT_EQ(token(l1).rfind("opaquelocktoken:", 0), 0u);
  EXPECT_NE(token(l1), token(l2));
  EXPECT_NE(l1.find("<D:timeout>Second-60</D:timeout>"), std::string::npos);
  // This write names no token although two exclusive locks were just granted on the file, and it
  // still goes through as a plain replacement.
  EXPECT_EQ(exchange("PUT", p("a.txt"), "", "third").rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(exchange("UNLOCK", p("a.txt"), "Lock-Token: <" + token(l1) + ">\r\n").rfind("HTTP/1.1 204", 0), 0u);
  // LOCK on a new name makes an empty file.
  EXPECT_EQ(exchange("LOCK", p("new.lck"), "", lockinfo).rfind("HTTP/1.1 201", 0), 0u);
  EXPECT_TRUE(fs::exists(docs_.path / "new.lck"));

  // MKCOL and the overwrite rules of COPY and MOVE.
  EXPECT_EQ(exchange("MKCOL", p("c")).rfind("HTTP/1.1 201", 0), 0u);
  EXPECT_EQ(exchange("MKCOL", p("c")).rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_EQ(exchange("COPY", p("a.txt"), "Destination: " + p("c/b.txt") + "\r\n").rfind("HTTP/1.1 201", 0), 0u);
  // The copy just above created the target, so the same copy with Overwrite: F now finds it and
  // must fail. The order of these steps matters.
  EXPECT_EQ(
      exchange("COPY", p("a.txt"), "Overwrite: F\r\nDestination: " + p("c/b.txt") + "\r\n").rfind("HTTP/1.1 412", 0),
      0u);
  // A directory cannot be moved into itself, and the next request tries the reverse, moving a file
  // onto the directory that holds it, where clearing the target would delete the source. Both get
  // 403. A target outside this share's prefix gets 502.
  EXPECT_EQ(exchange("MOVE", p("c"), "Destination: " + p("c/d") + "\r\n").rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(exchange("MOVE", p("c/b.txt"), "Destination: " + p("c") + "\r\n").rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(exchange("MOVE", p("c/b.txt"), "Destination: /other/b.txt\r\n").rfind("HTTP/1.1 502", 0), 0u);
  EXPECT_TRUE(fs::exists(docs_.path / "c" / "b.txt"));
  EXPECT_EQ(exchange("DELETE", p("")).rfind("HTTP/1.1 403", 0), 0u);

  // After the service's stop sequence the server answers, but serves no share.
  share_server_stop(*reg_);
  EXPECT_EQ(exchange("GET", p("a.txt")).rfind("HTTP/1.1 404", 0), 0u);
}

// A non-matching If-Match stops every method that changes something, and changes nothing.
TEST_F(HttpTest, IfMatchOnEveryChangingMethod) {
  std::ofstream(docs_.path / "k.txt") << "keep";
  std::string head = exchange("HEAD", p("k.txt"));
  size_t e = head.find("ETag: ");
  ASSERT_NE(e, std::string::npos);
  const std::string etag = head.substr(e + 6, head.find("\r\n", e) - e - 6);
  const std::string prop =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:p>v</Z:p></D:prop></D:set></D:propertyupdate>";
  struct Case {
    std::string method, headers, body;
  } cases[] = {
      {"DELETE", "", ""},
      {"MOVE", "Destination: http://127.0.0.1" + p("moved.txt") + "\r\n", ""},
      {"COPY", "Destination: http://127.0.0.1" + p("copied.txt") + "\r\n", ""},
      {"PROPPATCH", "Content-Type: application/xml\r\n", prop},
      {"PUT", "", "changed"},
  };
  // All cases use the same k.txt, so each refusal must leave it whole for the next one. The header
  // is set in front of the case's own headers, which bring their own line ends.
  for (const auto& c : cases) {
    std::string got = exchange(c.method, p("k.txt"), "If-Match: \"nope\"\r\n" + c.headers, c.body);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 412") << c.method << got;
    EXPECT_EQ(slurp(docs_.path / "k.txt"), "keep") << c.method;
    EXPECT_FALSE(fs::exists(docs_.path / "moved.txt") || fs::exists(docs_.path / "copied.txt")) << c.method;
  }
  // On a resource that does not exist any If-Match fails.
  EXPECT_EQ(exchange("DELETE", p("none.txt"), "If-Match: *\r\n").substr(0, 12), "HTTP/1.1 412");
  // The same request without the condition gives 404, which shows that the 412 above came from
  // If-Match and not from the missing file.
  EXPECT_EQ(exchange("DELETE", p("none.txt")).substr(0, 12), "HTTP/1.1 404");
  // The current tag lets each through.
  EXPECT_EQ(exchange("PROPPATCH", p("k.txt"), "If-Match: " + etag + "\r\n", prop).substr(0, 12), "HTTP/1.1 207");
  // The tag was read before the PROPPATCH and is used again here and for the DELETE, so neither
  // setting a property nor copying the file away may change it. The DELETE comes last since it
  // removes the resource.
  EXPECT_EQ(
      exchange("COPY", p("k.txt"), "If-Match: " + etag + "\r\nDestination: " + p("copied.txt") + "\r\n").substr(0, 12),
      "HTTP/1.1 201");
  EXPECT_EQ(exchange("DELETE", p("k.txt"), "If-Match: " + etag + "\r\n").substr(0, 12), "HTTP/1.1 204");
  EXPECT_FALSE(fs::exists(docs_.path / "k.txt"));
}

TEST_F(HttpTest, DestinationOnAnotherServer) {
  struct Case {
    std::string dest;
    std::string status;
  } cases[] = {
      {"http://other.invalid:1234" + p("x.txt"), "502"}, {"https://127.0.0.1" + p("x.txt"), "502"},
      {"http://127.0.0.1:81" + p("x.txt"), "502"},       {"http://127.0.0.1:80" + p("w.txt"), "201"},
      {"http://127.0.0.1" + p("y.txt"), "201"},          {p("z.txt"), "201"},
  };
  for (const auto& c : cases) {
    std::string got = exchange("COPY", p("a.txt"), "Destination: " + c.dest + "\r\n");
    EXPECT_EQ(got.substr(9, 3), c.status) << c.dest << got;
  }
  // The refused cases all aim at x.txt, so one look at the end covers the three of them.
  EXPECT_FALSE(fs::exists(docs_.path / "x.txt"));
  EXPECT_TRUE(fs::exists(docs_.path / "y.txt"));
  // A Destination that is not visible ASCII names no target.
  EXPECT_EQ(exchange("MOVE", p("a.txt"), "Destination: http://127.0.0.1" + p("\xC3\xA9.txt") + "\r\n").substr(9, 3),
            "400");
  EXPECT_TRUE(fs::exists(docs_.path / "a.txt"));
}

TEST_F(HttpTest, FramingFaultsGetAStatus) {
  // The first two break the chunked coding: a size that is not hexadecimal, and a control
  // character in a chunk extension. The rest mark the limit on the request line: 20000 characters
  // are too many, even if the line has not ended, while 8000 still pass and get as far as the
  // lookup, hence 404.
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"PUT " + p("c.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"PUT " + p("c.txt") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3;\x01\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"GET /" + std::string(20000, 'a'), "HTTP/1.1 414 URI Too Long"},  // before the line even ends
      {"GET " + p(std::string(8000, 'a')) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.send(c.request);
    // Reads only up to the end of the head, since most of these requests do not ask for the
    // connection to be closed.
    std::string got = cl.read("\r\n\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status) << c.request.substr(0, 80);
  }
  EXPECT_FALSE(fs::exists(docs_.path / "c.txt"));
}

TEST_F(HttpTest, Http10KeepAlive) {
  Client c(port_);
  ASSERT_TRUE(c.ok());
  c.send("GET " + p("a.txt") + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  // Stops at the body's text and not at the end of the stream, because the server is expected to
  // keep this connection open.
  std::string first = c.read("hello world");
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Length: 11\r\n"), std::string::npos);
  c.clear();
  // A second request on the same connection proves that it was really kept. HEAD has no body, so
  // the blank line ends the answer.
  c.send("HEAD " + p("a.txt") + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(c.read("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_FALSE(c.closed());
  // Without the ask a 1.0 connection ends after its answer.
  Client d(port_);
  d.send("GET " + p("a.txt") + " HTTP/1.0\r\n\r\n");
  std::string plain = d.read();
  EXPECT_NE(plain.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(d.closed());
  // ab speaks HTTP/1.0 with keep-alive: every request is answered on kept connections.
  std::string out;
  // Sends 40 requests over 2 connections at a time. The second count below matters most: it shows
  // that all 40 were answered with keep-alive, not just answered. The ab program must be installed
  // for this test to pass.
  EXPECT_EQ(run_command({"ab", "-k", "-n", "40", "-c", "2", "-s", "5", url_ + "a.txt"}, &out, 60), 0) << out;
  EXPECT_NE(out.find("Complete requests:      40"), std::string::npos) << out;
  EXPECT_NE(out.find("Keep-Alive requests:    40"), std::string::npos) << out;
}

// Unfinished heads and idle connections are timed out, and connections beyond the cap are
// answered 503 at once, so slow senders cannot hold the server's descriptors.
TEST(HttpLimitsTest, HeadAndIdleTimeOutsAndTheConnectionCap) {
  LogCapture log;
  TempDir docs("limits");
  auto served = std::make_shared<ServedShares>();
  served->list = {{"docs", docs.str(), true}};
  std::ofstream(docs.path / "a.txt") << "x";
  // The limits are handed over when the server starts, so this test runs a server of its own. The
  // short times keep the waits brief, and the cap equals the number of slow clients below.
  ShareServerOptions o;
  o.limits.head_timeout = std::chrono::milliseconds(300);
  o.limits.idle_timeout = std::chrono::milliseconds(300);
  o.limits.max_connections = 3;
  auto server = ShareServer::start(served, "127.0.0.1:0", o);
  uint16_t port = server->wait_bound(std::chrono::seconds(5)).value_or(0);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->send("GET /docs/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // the head never ends
  }
  // The server counts a connection once it has accepted it: the fourth is refused only then.
  std::string busy;
  // Up to 50 tries of 200 ms each give the server time to accept the slow clients. The extra
  // connection sends nothing at all, so a 503 on it can only come from the cap and not from a
  // request.
  for (int attempt = 0; attempt < 50 && busy.find("503") == std::string::npos; ++attempt) {
    Client extra(port);
    busy = extra.read("\r\n\r\n", 200);
  }
  EXPECT_EQ(busy.substr(0, busy.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  for (auto& s : slow) {
    // The wait is far longer than the 300 ms allowed for a head, so the read ends because the
    // server closes, and the empty text shows that it sent no error first.
    std::string got = s->read("", 10000);
    EXPECT_TRUE(s->closed());
    EXPECT_EQ(got, "");  // closed without an answer
  }
  // Room again; a kept-alive connection is closed once it idles past its time.
  Client next(port);
  next.send("GET /docs/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got;
  // The file holds the single byte "x", so the mark is the blank line followed by the whole body.
  // The retries allow for a slow answer.
  for (int attempt = 0; attempt < 50 && got.find("200 OK") == std::string::npos; ++attempt)
    got = next.read("\r\n\r\nx", 200);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  next.read("", 10000);
  EXPECT_TRUE(next.closed());
}

// What curl -I shows for files of several kinds: the charset only for text-like types whose
// first 8192 bytes are UTF-8, and nosniff on every file.
TEST_F(HttpTest, CurlHeadCharsetCases) {
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(docs_.path / name, std::ios::binary) << bytes;
  };
  // The 8191 plain bytes put the first byte of a three-byte character at the last place of the
  // 8192-byte window. Its other two bytes lie outside, and a character cut off like that must not
  // count as bad UTF-8.
  std::string cut(8191, 'a');
  cut += "\xEA\xB0\x80";  // the window ends inside a character
  file("u.txt", "h\xC3\xA9llo");
  // Here 0xE9 would open a three-byte character, but "l" cannot continue one, so the text is not
  // UTF-8 and gets no charset.
  file("l.txt", "h\xE9llo");
  file("e.txt", "");
  file("cut.txt", cut);
  // The very first byte can never occur in UTF-8, so the valid text after it does not help.
  file("bad.csv", "\xFF" + std::string(9000, 'a'));
  file("p.html", "<p>\xEA\xB0\x80</p>");
  file("d.json", "{}");
  file("i.svg", "<svg/>");
  file("i.png", "\x89PNG");
  file("b.bin", "abc");
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"u.txt", "text/plain; charset=utf-8"},
      {"l.txt", "text/plain"},
      {"e.txt", "text/plain; charset=utf-8"},
      {"cut.txt", "text/plain; charset=utf-8"},
      {"bad.csv", "text/csv"},
      {"p.html", "text/html; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"i.svg", "image/svg+xml; charset=utf-8"},
      {"i.png", "image/png"},
      {"b.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"HEAD", "GET"}) {
      std::string out;
      // -D - writes the response head to standard output and -o discards the body, so GET and HEAD
      // leave the same kind of text to search.
      std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-D", "-", "--max-time", "10"};
      if (std::string(method) == "HEAD") argv.push_back("-I");
      argv.push_back(url_ + c.name);
      ASSERT_EQ(run_command(argv, &out), 0) << out;
      // The line end is part of the search, so a case that expects a bare "text/plain" fails if a
      // charset is added after it.
      EXPECT_NE(out.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
          << method << " " << c.name << "\n"
          << out;
      EXPECT_NE(out.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.name;
    }
  }
}
