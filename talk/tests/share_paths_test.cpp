// Path segments and the reserved entry: decoding, encoding, NFC matching, the multistatus filter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/testing/temp_dir.h"
#include "common/text_util.h"
#include "talk/src/webdav/path_segments.h"
#include "talk/src/webdav/reserved_entry.h"

namespace fs = std::filesystem;
using namespace torvane::talk;

namespace {

// The path member is initialised from owner, so owner has to stay declared above it.
struct PathsDir {
  torvane::testkit::TempDir owner{"tvd_paths"};
  fs::path path = owner.path();
  void file(const std::string& rel) {
    // Parent folders come first, so one call can place a nested file. The stream is a temporary
    // that closes at the end of its statement, so the file is on disk when this returns.
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << "x";
  }
};

// U+FFFD in UTF-8, the replacement expected for bytes that do not form valid text.
const std::string kFffd = "\xEF\xBF\xBD";

}  // namespace

TEST(PercentSegments, DecodeTable) {
  // A percent sign without two hex digits after it stays as text, so "%4" and "%+5" come back
  // unchanged, and "+" does not become a space. Invalid bytes are replaced after unescaping:
  // "%C3%28" is a lead byte followed by "(", giving one U+FFFD and the bracket. The cut-off
  // "%e2%82" gives one U+FFFD, while the surrogate "%ED%A0%80" gives three, one per byte.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%41%62", "Ab"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%", "%"},
      {"100%", "100%"},
      {"a%2Fb", "a/b"},
      {"%C3%28", kFffd + "("},
      {"a+b", "a+b"},
      {"%+5", "%+5"},
      {"", ""},
      {"%e2%82", kFffd},
      {"%ED%A0%80", kFffd + kFffd + kFffd},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_segment(c.in), c.out) << c.in;
}

TEST(PercentSegments, EncodeTableAndRoundTrip) {
  EXPECT_EQ(percent_encode_segment("a.b-c_d~e"), "a.b-c_d~e");
  EXPECT_EQ(percent_encode_segment("a/b"), "a%2Fb");
  EXPECT_EQ(percent_encode_segment("50%"), "50%25");
  EXPECT_EQ(percent_encode_segment("a b"), "a%20b");
  EXPECT_EQ(percent_encode_segment("\xEA\xB0\x80"), "%EA%B0%80");
  // Short randomized run: decode(encode(x)) == x for valid text, decode always yields UTF-8.
  std::mt19937 rng(1234);
  // The seed is fixed, so each run sees the same inputs: 0 to 11 bytes drawn from 13 that favour
  // escapes, separators and broken UTF-8. The modulus must match the literal's length, or its
  // final NUL joins in.
  for (int i = 0; i < 20000; ++i) {
    std::string raw(rng() % 12, '\0');
    for (char& ch : raw) ch = static_cast<char>("%2Fa./\xC3\xA9\xFF 0\x80z"[rng() % 13]);
    // Decoding replaces invalid bytes, so the round trip can hold only for text that is already
    // valid. The raw bytes are repaired for the first check and go unrepaired into the second.
    std::string text = torvane::utf8_lossy(raw);
    ASSERT_EQ(percent_decode_segment(percent_encode_segment(text)), text);
    ASSERT_TRUE(torvane::utf8_valid(percent_decode_segment(raw)));
  }
}

TEST(PercentSegments, UnsafeDecodedSegments) {
  // The check runs on the decoded text: "a%2Fb" looks like one segment but decodes to "a/b", which
  // holds a separator.
  for (const char* s : {"..", "a/b", "../..", "a%2Fb"}) EXPECT_TRUE(segment_is_unsafe(percent_decode_segment(s))) << s;
  EXPECT_TRUE(segment_is_unsafe(percent_decode_segment("a%00b")));
  // Only a segment that is exactly ".." climbs, so a single dot, three dots or dots inside a name
  // are accepted.
  for (const char* s : {".", "a..b", "...", "x"}) EXPECT_FALSE(segment_is_unsafe(s)) << s;
}

TEST(MatchPathSegments, RewritesOnlyWhatDiffersInForm) {
  PathsDir d;
  d.file("\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt");  // "été/café.txt", composed on disk
  d.file("README.md");
  d.file("sub/x");
  // The literal is split because "e" is a hex digit and would otherwise be read as part of the
  // \xAA escape.
  d.file(
      "\xE2\x84\xAA"
      "elvin;");  // KELVIN SIGN: its NFC form is the ASCII letter K
  // No value means there is nothing to rewrite, either because the request already has the
  // spelling on disk or because no entry matches. A rewritten path is encoded again, which is why
  // the ";" of "Kelvin;" comes back as "%3B".
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      // decomposed request reaches composed names, empty pieces survive
      {"e%CC%81te%CC%81/cafe%CC%81.txt", "%C3%A9t%C3%A9/caf%C3%A9.txt"},
      {"/e%CC%81te%CC%81//cafe%CC%81.txt/", "/%C3%A9t%C3%A9//caf%C3%A9.txt/"},
      {"%C3%A9t%C3%A9/caf%C3%A9.txt", std::nullopt},
      {"readme.md", std::nullopt},       // case-sensitive
      {"Kelvin;", "%E2%84%AAelvin%3B"},  // an ASCII request reaches a singleton spelling
      {"", std::nullopt},
      {"sub/../e%CC%81te%CC%81", "sub/../%C3%A9t%C3%A9"},
      // ".." never goes above the share folder
      {"../../e%CC%81te%CC%81", "../../%C3%A9t%C3%A9"},
      // a decoded name holding "/" never matches and ends the walk
      {"..%2F..%2Fe%CC%81te%CC%81", std::nullopt},
      {"sub%2F..%2F..%2Fe%CC%81te%CC%81/e%CC%81te%CC%81", std::nullopt},
      {"a%00b/e%CC%81te%CC%81", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_path_segments(d.path, c.in), c.out) << c.in;
}

TEST(MatchPathSegments, NeverListsOutsideTheShare) {
  PathsDir outside, share;
  outside.file("\xC3\xA9.txt");
  fs::create_directories(share.path / "in");
  fs::create_symlink(outside.path, share.path / "out");
  // A relative link target is resolved from the folder holding the link, so in/up is the share
  // folder itself.
  fs::create_symlink("..", share.path / "in" / "up");
  // The symlink leaves the share: the folder behind it is not listed, nothing is rewritten.
  EXPECT_EQ(match_path_segments(share.path, "out/e%CC%81.txt"), std::nullopt);
  EXPECT_EQ(match_path_segments(share.path, "in/up/up/e%CC%81.txt"), std::nullopt);
  // A link that stays inside is followed.
  share.file("\xC3\xA9.txt");
  // The rewritten path keeps the link names as requested; only the last segment changes.
  EXPECT_EQ(match_path_segments(share.path, "in/up/e%CC%81.txt"), "in/up/%C3%A9.txt");
  // A missing share folder rewrites nothing.
  EXPECT_EQ(match_path_segments("/nonexistent/tvd", "e%CC%81"), std::nullopt);
}

TEST(ReservedEntry, PathTable) {
  // A segment is compared whole, after decoding, without regard to case or surrounding blanks.
  // "%20.torvane%20" is therefore reserved, while ".torvane-old" and "my.torvane" are not.
  struct Case {
    const char* in;
    bool reserved;
  } cases[] = {
      {"/docs/.torvane", true},
      {"/docs/%2ETorvane/x", true},
      {"/docs/%20.torvane%20/", true},
      {"http://h:9800/docs/.TORVANE/a", true},
      {"/.torvane", true},
      {"/a/%2Etorvane", true},
      {"/docs/.torvane-old", false},
      {"/", false},
      {"", false},
      {"/a/.torvan", false},
      {"/docs/my.torvane", false},
      {"/docs/torvane", false},
      {"/docs/.torvane2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_has_reserved_segment(c.in), c.reserved) << c.in;
}

TEST(ReservedEntry, FilterMultistatus) {
  const std::string head = "<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  const std::string r1 = "<D:response><D:href>/docs/</D:href><D:propstat/></D:response>";
  const std::string r2 = "<D:response>\n <D:href>/docs/a.txt</D:href></D:response>";
  const std::string r3 = "<D:response><D:href>/docs/.torvane/</D:href></D:response>";
  const std::string tail = "\n</D:multistatus>";
  // Only the response element itself is cut. The newline before r3 and the one that opens tail
  // both remain.
  EXPECT_EQ(filter_multistatus(head + r1 + "\n" + r2 + "\n" + r3 + tail), head + r1 + "\n" + r2 + "\n" + tail);

  // Any namespace prefix, or none, is accepted and attributes are allowed, but the element name
  // must match in full and in case: "responsedescription" and "Response" pass through.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<d:response><d:href>/docs/.Torvane/chat/x.json</d:href></d:response>", ""},
      {"<d:response><d:href>/docs/my.torvane</d:href></d:response>",
       "<d:response><d:href>/docs/my.torvane</d:href></d:response>"},
      {"<response><href>/d/.torvane</href></response>", ""},
      {"<D:responsedescription>/d/.torvane</D:responsedescription>",
       "<D:responsedescription>/d/.torvane</D:responsedescription>"},
      {"<D:Response><D:href>/d/.torvane</D:href></D:Response>",
       "<D:Response><D:href>/d/.torvane</D:href></D:Response>"},
      // no closing tag: the rest is copied unchanged, filtering stops
      {"<x:response><x:href>/d/.torvane</x:href></x:response>a<D:response><D:href>/d/.torvane</D:href>",
       "a<D:response><D:href>/d/.torvane</D:href>"},
      {"<D:response x=\"1\"><D:href>/d/%2etorvane</D:href></D:response>b", "b"},
      {"no tags at all", "no tags at all"},
      {"", ""},
      {"<", "<"},
      {"<D:response", "<D:response"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_multistatus(c.in), c.out) << c.in;

  // Short randomized run: never throws, never grows the text.
  std::mt19937 rng(99);
  const char* parts[] = {
      "<D:response>", "</D:response>", "<D:href>", "</D:href>", "/.torvane", "href>", "<", ">", " ", "x", "\xC3"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // The modulus has to equal the number of entries in parts.
    for (int k = rng() % 10; k > 0; --k) s += parts[rng() % 11];
    ASSERT_LE(filter_multistatus(s).size(), s.size());
  }
}
