// Link preview metadata from pages and oEmbed records, and the address guard, without a network.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <map>

#include "app/ui/chat/core/link_meta.h"
#include "app/ui/chat/core/preview_fetch.h"

using namespace torvane::app::ui;

namespace {

// Answers from a table of bodies and counts what was asked.
class TableFetcher : public PreviewFetcher {
 public:
  // Keys are fully encoded URLs, exactly as QUrl writes them. A key in another spelling is never
  // found, and the fetch then counts as failed.
  std::map<QString, QByteArray> bodies;
  QStringList asked;
  QCoro::Task<std::optional<QByteArray>> get(QUrl url, QDeadlineTimer) override {
    // Recorded before the lookup, so asked also lists fetches that failed, in the order they were
    // made.
    asked << url.toString(QUrl::FullyEncoded);
    const auto it = bodies.find(url.toString(QUrl::FullyEncoded));
    // No value stands for a failed fetch, which differs from an empty body.
    if (it == bodies.end()) co_return std::nullopt;
    co_return it->second;
  }
};

std::optional<LinkMeta> load(TableFetcher& f, const QString& address) {
  int argc = 0;
  // Kept for the rest of the process, since Qt allows one application object at a time and every
  // test here loads through this helper. waitFor needs it for its event loop.
  static QCoreApplication* app = new QCoreApplication(argc, nullptr);
  (void)app;
  return QCoro::waitFor(loadLinkMeta(address, f, VideoSiteHosts{}));
}

}  // namespace

// Feeds page bodies straight to metaFromPage, without a fetcher. An og:title that is present but
// empty suppresses the card even if a title element follows, whereas one with no content attribute
// falls back to that element.
TEST(LinkPreviewMeta, PagesTable) {
  struct Case {
    const char* body;
    const char* title;  // nullptr: no card
    const char* image;
  };
  // The entity rows fix the decoding order: &amp;amp; ends as &amp;, but &amp;lt; ends as <, which
  // fits &amp; being replaced once and before &lt;. A picture starting with // takes its scheme
  // from the page, and a blank one counts as no picture.
  const Case cases[] = {
      {"<html><title>\n  A   page\n\ttitle </title></html>", "A page title", ""},
      {"<meta property=\"og:title\" content=\"\"><title>Element</title>", nullptr, ""},
      {"<meta property=\"og:title\" content=\"OG\"><title>Element</title>", "OG", ""},
      {"<META content='Rev' NAME='og:title'>", "Rev", ""},
      {"<meta property=\"og:title\"><title>T</title>", "T", ""},
      {"<title>Tom &amp;amp; Jerry &#x27;s &lt;b&gt;</title>", "Tom &amp; Jerry 's <b>", ""},
      {"<title>a&amp;lt;b&nbsp;c</title>", "a<b c", ""},
      {"<title>T</title><meta property=\"og:image\" content=\" /img/a.png?x=1&amp;y=2 \">", "T",
       "https://site.example/img/a.png?x=1&y=2"},
      {"<title>T</title><meta property=\"og:image\" content=\"//cdn.example/b.jpg\">", "T",
       "https://cdn.example/b.jpg"},
      {"<title>T</title><meta property=\"og:image\" content=\"  \">", "T", ""},
      {"<title>   </title>", nullptr, ""},
      {"no title here", nullptr, ""},
  };
  for (const auto& c : cases) {
    // This address is the base for relative pictures, so /img/a.png lands at the root of
    // site.example and not below /dir/.
    const auto m = metaFromPage(QUrl(QStringLiteral("https://site.example/dir/page")), QString::fromUtf8(c.body));
    if (!c.title) {
      EXPECT_FALSE(m) << c.body;
      continue;
    }
    // Stops the test here on a missing card, as the lines below dereference it.
    ASSERT_TRUE(m) << c.body;
    EXPECT_EQ(m->title.toStdString(), c.title) << c.body;
    EXPECT_EQ(m->image.toStdString(), c.image) << c.body;
    // The host is that of the page, even in the row whose picture is on cdn.example.
    EXPECT_EQ(m->host, QStringLiteral("site.example"));
  }
}

// Checks which addresses count as videos. abcdef with six characters is accepted and abcde with
// five is not; the host is compared without regard to case, and /watch/ with a trailing slash does
// not match.
TEST(LinkPreviewMeta, VideoIds) {
  const VideoSiteHosts h;
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.youtube.com/watch?v=abcDEF_12-", "abcDEF_12-"},
      {"https://m.youtube.com/watch?v=abcdef&t=3", "abcdef"},
      {"https://YOUTU.BE/abcdef1", "abcdef1"},
      {"https://youtu.be/", nullptr},
      {"https://www.youtube.com/watch?v=abcde", nullptr},
      {"https://www.youtube.com/watch", nullptr},
      {"https://www.youtube.com/watch/?v=abcdef", nullptr},
      {"https://www.youtube.com/shorts/abcdefg", "abcdefg"},
      {"https://www.youtube.com/embed/abcdefg", "abcdefg"},
      {"https://www.youtube.com/live/abcdefg", "abcdefg"},
      {"https://www.youtube.com/channel/abcdefg", nullptr},
      {"https://example.com/watch?v=abcdefg", nullptr},
  };
  for (const auto& [url, id] : cases) {
    const auto got = youtubeId(QUrl(QString::fromUtf8(url)), h);
    // A null id in the table means that no video may be recognised.
    if (!id)
      EXPECT_FALSE(got) << url;
    else
      EXPECT_EQ(got.value_or(QString()).toStdString(), id) << url;
  }
}

// Follows a video link from its oEmbed request to the card. The cases share one fetcher, so bodies
// and asked carry over from one step to the next.
TEST(LinkPreviewLoad, VideoLinksThroughOembed) {
  TableFetcher f;
  const QString watch = QStringLiteral("https://www.youtube.com/watch?v=abcdefg");
  // Built with the function under test to serve as the table key, then compared with a literal.
  // The inner address is percent-encoded, so its own ? and = cannot be read as part of the outer
  // query.
  const QString oembed = oembedUrl(watch, {}).toString(QUrl::FullyEncoded);
  EXPECT_EQ(oembed,
            QStringLiteral(
                "https://www.youtube.com/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabcdefg"));

  // the oEmbed fetch failed: the link is the title
  auto m = load(f, watch);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (LinkMeta{watch, QStringLiteral("https://i.ytimg.com/vi/abcdefg/mqdefault.jpg"),
                          QStringLiteral("www.youtube.com")}));
  // A single request was made: neither the watch page nor the thumbnail was fetched.
  EXPECT_EQ(f.asked, QStringList{oembed});

  // A missing or null title falls back to the link. A title of another type, a record that is not
  // an object and text that is not JSON give no card, unlike a fetch that failed outright.
  const std::pair<const char*, const char*> records[] = {
      {"{\"title\":\"Clip\"}", "Clip"},
      {"{\"title\":null}", "https://www.youtube.com/watch?v=abcdefg"},
      {"{}", "https://www.youtube.com/watch?v=abcdefg"},
      {"{\"title\":3}", nullptr},
      {"[1]", nullptr},
      {"not json", nullptr},
  };
  for (const auto& [body, title] : records) {
    // Each round replaces the record under the same key.
    f.bodies[oembed] = body;
    m = load(f, watch);
    if (!title)
      EXPECT_FALSE(m) << body;
    else
      EXPECT_EQ(m.value_or(LinkMeta{}).title.toStdString(), title) << body;
  }

  // a five-character id is an ordinary page
  f.asked.clear();
  // The key is the address itself, because an id this short sends the load to the page and not to
  // oEmbed.
  f.bodies[QStringLiteral("https://www.youtube.com/watch?v=abcde")] = "<title>Page</title>";
  m = load(f, QStringLiteral("https://www.youtube.com/watch?v=abcde"));
  EXPECT_EQ(m.value_or(LinkMeta{}).title, QStringLiteral("Page"));
  EXPECT_EQ(f.asked, QStringList{QStringLiteral("https://www.youtube.com/watch?v=abcde")});
}

// Only web schemes may reach the fetcher, and a body with broken encoding must still give a card.
TEST(LinkPreviewLoad, SchemesAndBodies) {
  TableFetcher f;
  for (const char* a : {"ftp://x.example/", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.example"})
    EXPECT_FALSE(load(f, QString::fromUtf8(a))) << a;
  // Shows that the refusal came before any fetch; the table is empty, so the missing cards alone
  // would not prove it.
  EXPECT_TRUE(f.asked.isEmpty());
  // The body is stored under both spellings, so the outcome does not depend on whether the scheme
  // is lowered before the lookup.
  f.bodies[QStringLiteral("HTTP://x.example/")] = "<title>Upper</title>";
  f.bodies[QStringLiteral("http://x.example/")] = "<title>Upper</title>";
  EXPECT_TRUE(load(f, QStringLiteral("HTTP://x.example/")));
  // malformed UTF-8 is replaced, not refused
  f.bodies[QStringLiteral("https://x.example/bad")] = QByteArray(
      "<title>a\xff"
      "b</title>");
  // The byte 0xff never occurs in valid UTF-8 and becomes U+FFFD. The literal in the body is split
  // after it because the hex escape would otherwise take in the b.
  EXPECT_EQ(load(f, QStringLiteral("https://x.example/bad")).value_or(LinkMeta{}).title, QString::fromUtf8("a\uFFFDb"));
}

TEST(LinkPreviewGuard, RefusedAddresses) {
  const AddressGuard g;
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"10.1.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.1.1", false},
      {"100.64.1.1", false},
      {"100.127.255.1", false},
      {"100.128.0.1", true},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.1.2.3", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"fd7a:115c:a1e0::1", false},
      {"fc00::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"198.18.0.2", false},
      {"198.19.255.1", false},
      {"192.0.2.7", false},
      {"203.0.113.9", false},
      {"240.1.2.3", false},
      {"198.20.0.1", true},
      {"8.8.8.8", true},
      {"2001:db8::1", false},
      {"100::1", false},
      {"2606:4700::1111", true},
  };
  for (const auto& [a, ok] : cases) EXPECT_EQ(g.allowed(QHostAddress(QString::fromLatin1(a))), ok) << a;
  // A null address is refused too, so a failed parse cannot pass as an allowed address.
  EXPECT_FALSE(g.allowed(QHostAddress()));
  // the list is the guard's: an empty one lets loopback through
  EXPECT_TRUE(AddressGuard(std::vector<Subnet>{}).allowed(QHostAddress(QStringLiteral("127.0.0.1"))));
}
