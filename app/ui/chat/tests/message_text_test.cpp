// Message text: tokens, trimming, marks, link ranges, fences and the text document they make.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>

#include "app/ui/chat/core/message_text.h"

using namespace torvane::app::ui;

namespace {

// The shown spans written compactly: plain "t", code "`t`", bold "*t*", link "[t](url)";
// a marked plain run as "{mark:t}".
std::string render(const SegmentLayout& l) {
  // Writes the spans back in order, so one string comparison checks their kinds, borders, marks
  // and addresses together. A plain layout has no spans and renders as an empty string.
  std::string s;
  // Indexed by the numeric value of TextMark, so the order here must follow the enum: none, find,
  // highlight, own mention, other mention.
  static const char* marks[] = {"", "find", "hl", "me", "at"};
  for (const auto& sp : l.spans) {
    const std::string t = sp.text.toStdString();
    switch (sp.kind) {
      case SpanKind::plain:
        if (sp.mark == TextMark::none)
          s += t;
        else
          s += std::string("{") + marks[static_cast<int>(sp.mark)] + ":" + t + "}";
        break;
      case SpanKind::code: s += "`" + t + "`"; break;
      case SpanKind::bold: s += "*" + t + "*"; break;
      case SpanKind::link: s += "[" + t + "](" + sp.url.toStdString() + ")"; break;
    }
  }
  return s;
}

// Argument order is text, highlight phrases, find words, mentions. Mention ranges are offsets into
// the source text with an exclusive end.
SegmentLayout layout(const QString& text, QStringList hl = {}, QStringList find = {}, QList<MentionRange> at = {}) {
  return layoutSegment({text, hl, find, at});
}

}  // namespace

// Each row pairs a source text with its rendered spans. The link rows fix where an address ends:
// closing punctuation and an unmatched bracket fall outside, while a bracket opened inside the
// address stays. Percent escapes are decoded for display when they form valid UTF-8, but the
// address keeps them as typed. Code and bold win over an address inside them, and neither spans a
// line break.
TEST(MessageTextTokens, SpansOfEachKind) {
  struct Case {
    const char* text;
    const char* shown;  // "" = plain, no spans
  };
  const Case cases[] = {
      {"see https://a.example/x. next", "see [https://a.example/x](https://a.example/x). next"},
      {"go https://a.example/x?!,;:'\" ok", "go [https://a.example/x](https://a.example/x)?!,;:'\" ok"},
      {"(https://a.example/x)", "([https://a.example/x](https://a.example/x))"},
      {"https://en.example/Foo_(bar)", "[https://en.example/Foo_(bar)](https://en.example/Foo_(bar))"},
      {"[https://a.example/x]", "[[https://a.example/x](https://a.example/x)]"},
      {"https://a.example/x[1]", "[https://a.example/x[1]](https://a.example/x[1])"},
      {"(https://a.example/x).", "([https://a.example/x](https://a.example/x))."},
      {"www.abcd", "[www.abcd](www.abcd)"},
      {"www.abc", ""},
      {"WWW.Example.com", "[WWW.Example.com](WWW.Example.com)"},
      {"`https://a.example/x` code", "`https://a.example/x` code"},
      {"**https://a.example/x** bold", "*https://a.example/x* bold"},
      {"a `b` c **d** e", "a `b` c *d* e"},
      {"`` and ** ** and *x*", "`` and * * and *x*"},
      {"``", ""},
      {"****", ""},
      {"**a\nb**", ""},
      {"`a\nb`", ""},
      {"https://a.example/%ED%95%9C%EA%B8%80+x", "[https://a.example/한글+x](https://a.example/%ED%95%9C%EA%B8%80+x)"},
      {"https://a.example/%zz", "[https://a.example/%zz](https://a.example/%zz)"},
      {"https://a.example/%FF", "[https://a.example/%FF](https://a.example/%FF)"},
      {"<https://a.example/x>", "<[https://a.example/x](https://a.example/x)>"},
      {"한글 https://a.example/가\u3000다음", "한글 [https://a.example/가](https://a.example/가)\u3000다음"},
      {"https://a.example/x\u0085y https://b.example/x\u180Ey",
       "[https://a.example/x](https://a.example/x)\u0085y [https://b.example/x](https://b.example/x)\u180Ey"},
      {"HTTPS://A.example/x httpſ://b.example/y",
       "[HTTPS://A.example/x](HTTPS://A.example/x) [httpſ://b.example/y](httpſ://b.example/y)"},
      {"**b**`c`www.abcd", "*b*`c`[www.abcd](www.abcd)"},
      {"***b** `c``d` **e*f**", "**b* `c``d` **e*f**"},
  };
  for (const auto& c : cases) {
    const auto l = layout(QString::fromUtf8(c.text));
    // An empty expectation is checked through the plain flag, so the source is shown exactly as
    // typed, markers included: "****" stays four asterisks.
    if (*c.shown == 0) {
      EXPECT_TRUE(l.plain) << c.text << " -> " << render(l);
    } else {
      EXPECT_FALSE(l.plain) << c.text;
      EXPECT_EQ(render(l), c.shown) << c.text;
    }
  }
}

// The steps run in a fixed order, each once: the run of closing punctuation, then one unmatched
// ")", then one unmatched "]". So "x])." loses ".", ")" and "]" in turn, but "x)]" loses just "]"
// because the ")" step has already passed, and "x.)." keeps its first dot.
TEST(MessageTextTokens, TrimTrailingTakesEachStepOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example/x.", "https://a.example/x"},    {"https://a.example/x).", "https://a.example/x"},
      {"https://a.example/x))", "https://a.example/x)"},  {"https://a.example/x]).", "https://a.example/x"},
      {"https://a.example/x)]", "https://a.example/x)"},  {"https://a.example/(x)", "https://a.example/(x)"},
      {"https://a.example/x.).", "https://a.example/x."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimTrailing(QString::fromUtf8(in)).toStdString(), out) << in;
}

TEST(MessageTextTokens, ExtractUrls) {
  EXPECT_EQ(extractUrls(QStringLiteral("a www.abc b www.abcd c https://x.example/1. "
                                       "`https://code.example` **https://bold.example** https://x.example/1 "
                                       "http://y.example/")),
            (QStringList{QStringLiteral("https://www.abcd"), QStringLiteral("https://x.example/1"),
                         QStringLiteral("http://y.example/")}));
  // "www." is compared case-sensitively for the scheme: "WWW." keeps its text
  EXPECT_EQ(extractUrls(QStringLiteral("WWW.ABCD")), (QStringList{QStringLiteral("WWW.ABCD")}));
  EXPECT_TRUE(extractUrls(QString()).isEmpty());
}

TEST(MessageTextMarks, OrderAndRuns) {
  // find before highlight before mentions; marks never inside code, bold or links
  const QList<MentionRange> at{{0, 4, false}, {11, 14, true}};
  // The phrase covers 5 to 14 and the find word 6 to 9, so the phrase is split around "ell". The
  // mention at 11 to 14 lies wholly within the phrase and loses its own mark; the one at 0 to 4 is
  // untouched.
  auto l = layout(QStringLiteral("@bot hello @me x"), {QStringLiteral("hello @me")}, {QStringLiteral("ell")}, at);
  EXPECT_EQ(render(l), "{at:@bot} {hl:h}{find:ell}{hl:o @me} x");

  // The middle "hi" is a code span, so the phrase marks just the plain runs on either side of it.
  l = layout(QStringLiteral("hi `hi` hi"), {QStringLiteral("hi")});
  EXPECT_EQ(render(l), "{hl:hi} `hi` {hl:hi}");

  // three occurrences, each search after the previous one; case-sensitive
  l = layout(QStringLiteral("AB Ab"), {QStringLiteral(" ab ")});
  // The phrase is trimmed to "ab", which matches neither "AB" nor "Ab" by case, so no mark is made
  // and the layout stays plain.
  EXPECT_TRUE(l.plain);
  l = layout(QStringLiteral("ab ab ab AB"), {QStringLiteral("ab")});
  EXPECT_EQ(render(l), "{hl:ab} {hl:ab} {hl:ab} AB");
  // The matches at 0 to 2 and 2 to 4 touch and carry the same mark, so they come out as a single
  // run.
  l = layout(QStringLiteral("aaaa"), {QStringLiteral("aa")});
  EXPECT_EQ(render(l), "{hl:aaaa}");

  // a mention alone, find words alone
  l = layout(QStringLiteral("hi @kim"), {}, {}, {{3, 7, false}});
  EXPECT_EQ(render(l), "hi {at:@kim}");
  // Find words ignore case, unlike highlight phrases: "me" marks "Me".
  l = layout(QStringLiteral("Find Me"), {}, {QStringLiteral("me")});
  EXPECT_EQ(render(l), "Find {find:Me}");
  // The third field of a mention range tells a mention of the reader from one of somebody else,
  // and picks the "me" mark over "at".
  l = layout(QStringLiteral("@me"), {}, {}, {{0, 3, true}});
  EXPECT_EQ(render(l), "{me:@me}");

  // blank highlight phrases are skipped, others trimmed
  l = layout(QStringLiteral("one two"), {QStringLiteral("  "), QStringLiteral(" two ")});
  EXPECT_EQ(render(l), "one {hl:two}");
}

TEST(MessageTextMarks, OccurrencesAsIndexOfFindsThem) {
  // Each search starts where the previous match ended, as QString::indexOf is asked in turn.
  auto byIndexOf = [](const QString& hay, const QString& needle) {
    // Ranges are start and exclusive end, the same form occurrences() returns, so the two lists
    // compare directly.
    std::vector<std::pair<int, int>> out;
    // Stepping by the needle's length keeps matches from overlapping: "aaa" in "aaaaa" gives 0 to
    // 3, and the search from 3 finds nothing more. The needle must not be empty, or the step would
    // be zero and the loop would not end.
    for (qsizetype at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.size()))
      out.emplace_back(static_cast<int>(at), static_cast<int>(at + needle.size()));
    return out;
  };
  // At 21 characters, this needle is used in a text that also holds its first 20 followed by a
  // full copy: a near miss that fails on the last character and must not hide the real match right
  // after it.
  const QString longNeedle = QStringLiteral("abcdefghijklmnopqrstu");
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("xxab"), QStringLiteral("ab")},    // at the very end
      {QStringLiteral("aab"), QStringLiteral("ab")},     // first character seen before the match
      {QStringLiteral("aaaaa"), QStringLiteral("aaa")},  // overlapping candidates
      {QStringLiteral("ab"), QStringLiteral("abc")},     // longer than the text
      {QStringLiteral("a"), QStringLiteral("a")},        // the whole text
      {QStringLiteral("x") + longNeedle + longNeedle.left(20) + longNeedle, longNeedle},
      {QStringLiteral("😀a😀😀"), QStringLiteral("😀")},                 // surrogate pairs
      {QStringLiteral("\U0001F600"), QStringLiteral("\U0001F601")},  // same high surrogate only
      {QStringLiteral("회의 자료를 회의 자료"), QStringLiteral("회의 자료")},
  };
  for (const auto& [hay, needle] : cases)
    EXPECT_EQ(occurrences(hay, needle), byIndexOf(hay, needle)) << hay.toStdString() << " / " << needle.toStdString();
}

TEST(MessageTextMarks, LinkRangesInShownText) {
  // Shown text and source differ in length here: the backticks vanish and "%41" shrinks to "A".
  // Link ranges therefore have to count shown characters, not source characters.
  const auto l = layout(QStringLiteral("`ab` see https://a.example/%41, and www.abcd."));
  ASSERT_EQ(l.links.size(), 2u);
  const QString shown = l.shownText();
  EXPECT_EQ(shown, QStringLiteral("ab see https://a.example/A, and www.abcd."));
  EXPECT_EQ(l.links[0], (LinkSpanRange{7, 26, QStringLiteral("https://a.example/%41")}));
  EXPECT_EQ(shown.mid(l.links[1].start, l.links[1].end - l.links[1].start), QStringLiteral("www.abcd"));
  EXPECT_EQ(l.links[1].url, QStringLiteral("www.abcd"));
}

// A fence counts when its opening line holds nothing but the backticks and at most one language
// word, and its closing line nothing but backticks and blanks. Otherwise the text remains one
// untouched piece, outer spaces included. Around a real fence the plain pieces are trimmed and
// blank ones dropped. The line break before the closing fence belongs to the fence, so "a", an
// empty line and the fence give "a\n".
TEST(MessageTextFences, Pieces) {
  struct Case {
    const char* text;
    std::vector<MessagePiece> pieces;
  };
  auto P = [](const char* t) { return MessagePiece{false, QString::fromUtf8(t), {}}; };
  auto C = [](const char* t, const char* lang) {
    return MessagePiece{true, QString::fromUtf8(t), QString::fromUtf8(lang)};
  };
  const Case cases[] = {
      {"```py\nprint(1)\n```", {C("print(1)", "py")}},
      {"```\nx\n```", {C("x", "")}},
      {"```  js  \nx\n```  ", {C("x", "js")}},
      {"```\n```", {C("", "")}},
      {"```\n\n```", {C("", "")}},
      {"```\na\n\n```", {C("a\n", "")}},
      {"  before \n```c\nint x;\n```\n between \n```\ny\n```\n after  ",
       {P("before"), C("int x;", "c"), P("between"), C("y", ""), P("after")}},
      {"```py extra\nx\n```", {P("```py extra\nx\n```")}},
      {"text ```py\nx\n```", {P("text ```py\nx\n```")}},
      {"```py\nx\n``` tail", {P("```py\nx\n``` tail")}},
      {"```py\nnever closed", {P("```py\nnever closed")}},
      {"  no fence at all  ", {P("  no fence at all  ")}},
      {"\n\n```\nx\n```\n\n", {C("x", "")}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitFences(QString::fromUtf8(c.text)), c.pieces) << c.text;
}

namespace {

// The application a document test lays its text out with, rendering offscreen.
struct OffscreenPlatform {
  // Qt reads this variable when the application object is built, so it has to be set earlier. As a
  // base class, this constructor runs before the members of GuiApp.
  OffscreenPlatform() { qputenv("QT_QPA_PLATFORM", "offscreen"); }
};
// Member order matters: QGuiApplication keeps references to argc and argv, so they are declared
// before app, which makes them initialised first and destroyed last.
struct GuiApp : OffscreenPlatform {
  int argc = 1;
  // 17 characters and the terminating zero.
  char name[18] = "message_text_test";
  char* argv[2] = {name, nullptr};
  QGuiApplication app{argc, argv};
};

}  // namespace

TEST(MessageTextDocument, CharFormatsNotMarkup) {
  GuiApp gui;
  QTextDocument doc;
  const QString seg = QStringLiteral("<b>x</b> `c` **b** https://a.example/ @k");
  // The mention is the last two characters, "@k", given in source offsets. The document below is
  // shorter, since the backticks and asterisks are gone.
  const auto l = layout(seg, {}, {}, {{static_cast<int>(seg.size()) - 2, static_cast<int>(seg.size()), false}});
  writeSegment(doc, seg, l, {QColor(0xFF112233), QStringLiteral("SCDream"), QStringLiteral("monospace"), 14});
  // markup in the text stays text
  EXPECT_EQ(doc.toPlainText(), QStringLiteral("<b>x</b> c b https://a.example/ @k"));
  struct Want {
    int at;
    const char* family;
    bool bold;
    bool anchor;
  };
  // Positions in the shown text: "<b>x</b> " fills 0 to 8, so the code "c" is at 9, the bold "b"
  // at 11, the address runs from 13 to 30 and "@k" sits at 32 and 33.
  const Want want[] = {{1, nullptr, false, false},
                       {9, "monospace", false, false},
                       {11, "SCDream", true, false},
                       {15, nullptr, false, true},
                       {33, "SCDream", true, false}};
  for (const auto& w : want) {
    QTextCursor c(&doc);
    // charFormat() gives the format of the character before the cursor, so the cursor goes one
    // past the character meant.
    c.setPosition(w.at + 1);
    const QTextCharFormat f = c.charFormat();
    if (w.family) {
      EXPECT_EQ(f.fontFamilies().toStringList().value(0).toStdString(), w.family) << w.at;
    } else {
      // No family of its own means the run falls back to the document's font.
      EXPECT_TRUE(f.fontFamilies().toStringList().isEmpty()) << w.at;
    }
    EXPECT_EQ(f.fontWeight() == QFont::Bold, w.bold) << w.at;
    EXPECT_EQ(f.isAnchor(), w.anchor) << w.at;
    if (w.anchor) {
      EXPECT_EQ(f.anchorHref(), QStringLiteral("https://a.example/"));
      EXPECT_EQ(f.foreground().color(), QColor(0xFF112233));
      EXPECT_TRUE(f.fontUnderline());
    }
  }
  QTextCursor code(&doc);
  // Position 10 reads the format of the "c" at 9.
  code.setPosition(10);
  // Code is set one pixel smaller than the body size of 14 passed above.
  EXPECT_EQ(code.charFormat().property(QTextFormat::FontPixelSize).toInt(), 13);
  EXPECT_EQ(code.charFormat().background().color().rgba(), kCodeSpanArgb);
  QTextCursor at(&doc);
  // Position 34 is the end of the text and reads the final "k".
  at.setPosition(34);
  EXPECT_EQ(at.charFormat().foreground().color().rgba(), kMentionArgb);
}

// The "\r\n" source is two characters longer than the "\n" one but yields the same document.
// Offsets carried over from the source would slip by one at every break and put the bold, code and
// link formats on the wrong characters.
TEST(MessageTextDocument, FormatsStayOnTheirSpansAcrossLineBreaks) {
  GuiApp gui;
  // "\r\n" makes one block break, as "\n" does: the same characters land at the same places.
  for (const char* seg : {"a\n**b** x\n`c` https://d.example/e", "a\r\n**b** x\r\n`c` https://d.example/e"}) {
    const QString text = QString::fromUtf8(seg);
    QTextDocument doc;
    writeSegment(doc, text, layout(text),
                 {QColor(0xFF112233), QStringLiteral("SCDream"), QStringLiteral("monospace"), 14});
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("a\nb x\nc https://d.example/e")) << seg;
    EXPECT_EQ(doc.blockCount(), 3) << seg;
    // Takes the index of a shown character and steps past it, because the cursor reports the
    // format of the character before it.
    auto formatAt = [&](int at) {
      QTextCursor c(&doc);
      c.setPosition(at + 1);
      return c.charFormat();
    };
    EXPECT_FALSE(formatAt(0).fontWeight() == QFont::Bold) << seg;
    EXPECT_TRUE(formatAt(2).fontWeight() == QFont::Bold) << seg;
    EXPECT_FALSE(formatAt(4).fontWeight() == QFont::Bold) << seg;
    EXPECT_FALSE(formatAt(4).isAnchor()) << seg;
    EXPECT_EQ(formatAt(6).fontFamilies().toStringList().value(0), QStringLiteral("monospace")) << seg;
    EXPECT_TRUE(formatAt(7).fontFamilies().toStringList().isEmpty()) << seg;
    EXPECT_EQ(formatAt(8).anchorHref(), QStringLiteral("https://d.example/e")) << seg;
    EXPECT_EQ(formatAt(26).anchorHref(), QStringLiteral("https://d.example/e")) << seg;
  }
}

TEST(MessageTextDocument, EachLinkKeepsItsOwnAddress) {
  GuiApp gui;
  // Link formats are made once per address: repeats, and more addresses than are kept at once.
  QStringList urls;
  // Gives 100 different addresses, the first 50 of them twice. With the two added below, that
  // makes 152 links to 101 addresses, and "/0" returns after all the others have been used.
  for (int i = 0; i < 150; ++i) urls << QStringLiteral("https://a.example/%1").arg(i % 100);
  urls << QStringLiteral("https://a.example/0") << QStringLiteral("https://b.example/");
  // The short run holds the last three, "/49", "/0" and the b.example address; the long one holds
  // the whole list.
  for (const int count : {3, static_cast<int>(urls.size())}) {
    const QStringList some = urls.mid(urls.size() - count);
    const QString text = some.join(QLatin1Char(' '));
    QTextDocument doc;
    writeSegment(doc, text, layout(text),
                 {QColor(0xFF112233), QStringLiteral("SCDream"), QStringLiteral("monospace"), 14});
    int at = 0;
    for (const QString& url : some) {
      QTextCursor c(&doc);
      c.setPosition(at + 1);
      EXPECT_EQ(c.charFormat().anchorHref(), url) << count << " at " << at;
      EXPECT_EQ(c.charFormat().foreground().color(), QColor(0xFF112233)) << count << " at " << at;
      // One more for the joining space. The addresses hold no escapes and no closing punctuation,
      // so each shows at its full source length.
      at += static_cast<int>(url.size()) + 1;
    }
  }
}
