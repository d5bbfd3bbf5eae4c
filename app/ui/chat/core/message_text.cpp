#include "app/ui/chat/core/message_text.h"

#include <QHash>
#include <QStringDecoder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <algorithm>
#include <optional>

namespace torvane::app::ui {

const QRegularExpression& messageTokenRe() {
  static const QRegularExpression re(
      QStringLiteral("`([^`\\n]+)`|\\*\\*([^*\\n]+?)\\*\\*|((?:https?://|www\\.)[^\\s<>\"']+)"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

const QRegularExpression& messageFenceRe() {
  static const QRegularExpression re(QStringLiteral("^```[ \\t]*(\\S*)[ \\t]*\\n(.*?)\\n?^```[ \\t]*$"),
                                     QRegularExpression::MultilineOption |
                                         QRegularExpression::DotMatchesEverythingOption);
  return re;
}

QString trimTrailing(const QString& address) {
  static const QString tail = QStringLiteral(".,;:!?\"'");
  qsizetype n = address.size();
  while (n > 0 && tail.contains(address[n - 1])) --n;
  QString s = address.left(n);
  if (s.endsWith(QLatin1Char(')')) && !s.contains(QLatin1Char('('))) s.chop(1);
  if (s.endsWith(QLatin1Char(']')) && !s.contains(QLatin1Char('['))) s.chop(1);
  return s;
}

namespace {
int hexValue(QChar c) {
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}
}  // namespace

QString prettyUrl(const QString& address) {
  if (!address.contains(QLatin1Char('%'))) return address;
  QByteArray bytes;
  bytes.reserve(address.size());
  const QByteArray utf8 = address.toUtf8();
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    if (utf8[i] != '%') {
      bytes += utf8[i];
      continue;
    }
    if (i + 2 >= utf8.size()) return address;
    const int h = hexValue(QLatin1Char(utf8[i + 1])), l = hexValue(QLatin1Char(utf8[i + 2]));
    if (h < 0 || l < 0) return address;
    bytes += static_cast<char>(h * 16 + l);
    i += 2;
  }
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = dec.decode(bytes);
  if (dec.hasError()) return address;
  return out;
}

QStringList extractUrls(const QString& text) {
  QStringList out;
  auto it = messageTokenRe().globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    if (m.capturedStart(3) < 0) continue;
    QString url = trimTrailing(m.captured(3));
    if (url.size() < 8) continue;
    if (url.startsWith(QLatin1String("www."))) url.prepend(QLatin1String("https://"));
    if (!out.contains(url)) out << url;
  }
  return out;
}

namespace {

// Where `needle` begins in `hay` at or after `from`, or -1, as QString::indexOf finds it. For a
// short needle its first character is found by the vectorised single-character search and the rest
// compared in place: the general search costs several times more over chat-sized texts.
qsizetype findFrom(QStringView hay, QStringView needle, qsizetype from) {
  if (needle.isEmpty() || needle.size() > 16) return hay.indexOf(needle, from, Qt::CaseSensitive);
  const QChar first = needle.front();
  const qsizetype last = hay.size() - needle.size();
  while (from <= last) {
    const qsizetype at = hay.indexOf(first, from, Qt::CaseSensitive);
    if (at < 0 || at > last) return -1;
    if (hay.mid(at, needle.size()) == needle) return at;
    from = at + 1;
  }
  return -1;
}

}  // namespace

std::vector<MessagePiece> splitFences(const QString& text) {
  // Most messages hold no fence at all: no need to run the pattern over them.
  if (findFrom(text, u"```", 0) < 0) return {{false, text, {}}};
  std::vector<MessagePiece> out;
  qsizetype cursor = 0;
  bool any = false;
  auto it = messageFenceRe().globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    any = true;
    const QString before = text.mid(cursor, m.capturedStart(0) - cursor).trimmed();
    if (!before.isEmpty()) out.push_back({false, before, {}});
    out.push_back({true, m.captured(2), m.captured(1)});
    cursor = m.capturedEnd(0);
  }
  if (!any) return {{false, text, {}}};
  const QString rest = text.mid(cursor).trimmed();
  if (!rest.isEmpty()) out.push_back({false, rest, {}});
  return out;
}

std::vector<std::pair<int, int>> occurrences(const QString& hay, const QString& needle) {
  std::vector<std::pair<int, int>> out;
  if (needle.isEmpty()) return out;
  qsizetype from = 0;
  while (true) {
    const qsizetype at = findFrom(hay, needle, from);
    if (at < 0) break;
    out.emplace_back(static_cast<int>(at), static_cast<int>(at + needle.size()));
    from = at + needle.size();
  }
  return out;
}

QString SegmentLayout::shownText() const {
  QString s;
  for (const auto& sp : spans) s += sp.text;
  return s;
}

namespace {

using Ranges = std::vector<std::pair<int, int>>;

// The per-character marks of the whole segment, computed once.
std::vector<TextMark> markTable(int n, const Ranges& find, const Ranges& hl, const QList<MentionRange>& mentions) {
  std::vector<TextMark> marks(static_cast<size_t>(n), TextMark::none);
  auto paint = [&](int a, int b, TextMark m) {
    for (int i = std::max(a, 0); i < std::min(b, n); ++i)
      if (marks[static_cast<size_t>(i)] == TextMark::none) marks[static_cast<size_t>(i)] = m;
  };
  // Earlier rules win: paint them first, later ones only fill what is left.
  for (const auto& [a, b] : find) paint(a, b, TextMark::find);
  for (const auto& [a, b] : hl) paint(a, b, TextMark::highlight);
  for (const auto& r : mentions)
    if (r.me) paint(r.start, r.end, TextMark::mentionMe);
  for (const auto& r : mentions)
    if (!r.me) paint(r.start, r.end, TextMark::mention);
  return marks;
}

// Whether the token pattern can match at all: each of its tokens begins with one of these.
bool mayHoldToken(const QString& s) {
  return s.contains(QLatin1Char('`')) || s.contains(QLatin1String("**")) ||
         s.contains(QLatin1String("http"), Qt::CaseInsensitive) ||
         s.contains(QLatin1String("www."), Qt::CaseInsensitive);
}

// A match of messageTokenRe(): the whole of it, and its group 1, 2 or 3.
struct Token {
  int group = 0;
  int start = 0, end = 0;
  int innerStart = 0, innerEnd = 0;
};

bool hasLoneSurrogate(QStringView s) {
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
      ++i;
    else if (c.isSurrogate())
      return true;
  }
  return false;
}

// The letters of the address prefixes, caseless as the pattern compares them.
bool sameLetter(QChar c, char lower) {
  const char16_t u = c.unicode();
  if (u == static_cast<char16_t>(lower) || u == static_cast<char16_t>(lower - 'a' + 'A')) return true;
  return lower == 's' && u == 0x017F;  // LATIN SMALL LETTER LONG S folds to "s"
}

// What the pattern's \s takes: separators, the C0 white space, NEL and U+180E.
bool patternSpace(QChar c) {
  const char16_t u = c.unicode();
  if (u >= 0x09 && u <= 0x0D) return true;
  if (u == 0x20 || u == 0x85 || u == 0x180E) return true;
  if (u < 0x80) return false;
  const auto cat = c.category();
  return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

// Whether an address prefix can begin with `c`: the first letter of "http" or "www".
bool mayStartAddress(QChar c) {
  const char16_t u = c.unicode();
  return u == 'h' || u == 'H' || u == 'w' || u == 'W';
}

// The pattern's length of an address prefix at `at` ("http://", "https://", "www."), or 0.
int addressPrefix(QStringView s, qsizetype at) {
  auto letters = [&](qsizetype from, const char* word) {
    for (qsizetype k = 0; word[k]; ++k)
      if (from + k >= s.size() || !sameLetter(s[from + k], word[k])) return false;
    return true;
  };
  auto literal = [&](qsizetype from, const char* text) {
    for (qsizetype k = 0; text[k]; ++k)
      if (from + k >= s.size() || s[from + k] != QLatin1Char(text[k])) return false;
    return true;
  };
  if (letters(at, "www") && literal(at + 3, ".")) return 4;
  if (!letters(at, "http")) return 0;
  if (letters(at + 4, "s") && literal(at + 5, "://")) return 8;
  return literal(at + 4, "://") ? 7 : 0;
}

// The tokens as messageTokenRe().globalMatch() finds them, scanned by hand: the pattern's
// matcher costs more than the rest of the segment's work. Text the matcher would refuse (a lone
// surrogate) goes to it all the same. The scan is its own filter: a text without tokens costs one
// pass, not a search for each token's start.
std::vector<Token> tokensOf(const QString& seg) {
  std::vector<Token> out;
  if (hasLoneSurrogate(seg)) {
    if (!mayHoldToken(seg)) return out;
    auto it = messageTokenRe().globalMatch(seg);
    while (it.hasNext()) {
      const auto m = it.next();
      const int g = m.capturedStart(1) >= 0 ? 1 : m.capturedStart(2) >= 0 ? 2 : 3;
      out.push_back({g, static_cast<int>(m.capturedStart(0)), static_cast<int>(m.capturedEnd(0)),
                     static_cast<int>(m.capturedStart(g)), static_cast<int>(m.capturedEnd(g))});
    }
    return out;
  }
  const QStringView s(seg);
  const qsizetype n = s.size();
  qsizetype i = 0;
  while (i < n) {
    const QChar c = s[i];
    if (c == QLatin1Char('`')) {
      qsizetype k = i + 1;
      while (k < n && s[k] != QLatin1Char('`') && s[k] != QLatin1Char('\n')) ++k;
      if (k > i + 1 && k < n && s[k] == QLatin1Char('`')) {
        out.push_back({1, int(i), int(k + 1), int(i + 1), int(k)});
        i = k + 1;
        continue;
      }
    } else if (c == QLatin1Char('*')) {
      if (i + 1 < n && s[i + 1] == QLatin1Char('*')) {
        qsizetype k = i + 2;
        while (k < n && s[k] != QLatin1Char('*') && s[k] != QLatin1Char('\n')) ++k;
        if (k > i + 2 && k + 1 < n && s[k] == QLatin1Char('*') && s[k + 1] == QLatin1Char('*')) {
          out.push_back({2, int(i), int(k + 2), int(i + 2), int(k)});
          i = k + 2;
          continue;
        }
      }
    } else if (const int prefix = mayStartAddress(c) ? addressPrefix(s, i) : 0) {
      qsizetype k = i + prefix;
      while (k < n) {
        const QChar d = s[k];
        if (patternSpace(d) || d == QLatin1Char('<') || d == QLatin1Char('>') || d == QLatin1Char('"') ||
            d == QLatin1Char('\''))
          break;
        ++k;
      }
      if (k > i + prefix) {
        out.push_back({3, int(i), int(k), int(i), int(k)});
        i = k;
        continue;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace

SegmentLayout layoutSegment(const SegmentInput& in) {
  const QString& seg = in.segment;
  Ranges hl;
  for (const QString& phrase : in.highlights) {
    const QString p = phrase.trimmed();
    if (p.isEmpty()) continue;
    for (const auto& r : occurrences(seg, p)) hl.push_back(r);
  }
  Ranges find;
  if (!in.findTerms.isEmpty()) {
    const QString lower = seg.toLower();
    if (lower.size() == seg.size())
      for (const QString& t : in.findTerms)
        for (const auto& r : occurrences(lower, t)) find.push_back(r);
  }
  const int n = static_cast<int>(seg.size());
  const bool anyRange = !hl.empty() || !find.empty() || !in.mentions.isEmpty();
  const std::vector<TextMark> marks = anyRange ? markTable(n, find, hl, in.mentions) : std::vector<TextMark>();

  SegmentLayout out;
  const std::vector<Token> tokens = tokensOf(seg);
  if (tokens.empty() && !anyRange) return out;
  out.spans.reserve(2 * (tokens.size() + hl.size() + find.size() + static_cast<size_t>(in.mentions.size())) + 1);
  // Plain text in runs of one mark each.
  const TextMark* mark = marks.empty() ? nullptr : marks.data();
  auto emitPlain = [&](int from, int to) {
    while (from < to) {
      const TextMark m = mark ? mark[from] : TextMark::none;
      const int end =
          mark ? static_cast<int>(std::find_if(mark + from + 1, mark + to, [m](TextMark x) { return x != m; }) - mark)
               : to;
      if (!out.spans.empty() && out.spans.back().kind == SpanKind::plain && out.spans.back().mark == m)
        out.spans.back().text += QStringView(seg).mid(from, end - from);
      else
        out.spans.push_back({SpanKind::plain, m, seg.mid(from, end - from), {}});
      from = end;
    }
  };

  bool anyToken = false;
  int cursor = 0;
  for (const Token& t : tokens) {
    const int start = t.start;
    emitPlain(cursor, start);
    if (t.group == 1) {
      out.spans.push_back({SpanKind::code, TextMark::none, seg.mid(t.innerStart, t.innerEnd - t.innerStart), {}});
      anyToken = true;
      cursor = t.end;
    } else if (t.group == 2) {
      out.spans.push_back({SpanKind::bold, TextMark::none, seg.mid(t.innerStart, t.innerEnd - t.innerStart), {}});
      anyToken = true;
      cursor = t.end;
    } else {
      const QString url = trimTrailing(seg.mid(t.start, t.end - t.start));
      if (url.size() < 8) {
        emitPlain(start, t.end);
        cursor = t.end;
        continue;
      }
      out.spans.push_back({SpanKind::link, TextMark::none, prettyUrl(url), url});
      anyToken = true;
      cursor = start + static_cast<int>(url.size());
    }
  }
  emitPlain(cursor, n);

  if (!anyToken && !anyRange) {
    out.plain = true;
    out.spans.clear();
    return out;
  }
  out.plain = false;
  int at = 0;
  for (const auto& sp : out.spans) {
    const int len = static_cast<int>(sp.text.size());
    if (sp.kind == SpanKind::link) out.links.push_back({at, at + len, sp.url});
    at += len;
  }
  return out;
}

bool hasLongUnbreakableRun(const QString& text, int limit) {
  if (text.size() <= limit) return false;
  int run = 0;
  for (const QChar c : text) {
    if (c.isSpace())
      run = 0;
    else if (++run > limit)
      return true;
  }
  return false;
}

namespace {

// The char formats of one look, made once and shared by every span of their kind: a format the
// document has seen keeps its hash, and no span builds its own.
struct SpanFormats {
  TextLook look;
  QTextCharFormat plain, code, bold, link, find, highlight, mentionMe, mention;
  static constexpr qsizetype kLinkFormats = 64;
  mutable QHash<QString, QTextCharFormat> links;

  explicit SpanFormats(const TextLook& l) : look(l) {
    code.setFontFamilies({look.monoFamily});
    code.setProperty(QTextFormat::FontPixelSize, std::max(1, look.basePixelSize - 1));
    code.setBackground(QColor::fromRgba(kCodeSpanArgb));
    bold.setFontFamilies({look.headingFamily});
    bold.setFontWeight(QFont::Bold);
    link.setForeground(look.link);
    link.setFontUnderline(true);
    link.setAnchor(true);
    find.setBackground(QColor::fromRgba(kFindMarkArgb));
    highlight.setBackground(QColor::fromRgba(kHighlightMarkArgb));
    QColor wash = QColor::fromRgba(kMentionArgb);
    wash.setAlphaF(0.16f);
    mentionMe.setBackground(wash);
    for (QTextCharFormat* f : {&mentionMe, &mention}) {
      f->setForeground(QColor::fromRgba(kMentionArgb));
      f->setFontFamilies({look.headingFamily});
      f->setFontWeight(QFont::Bold);
    }
  }

  // The link format with this address, made once: a format the document has seen keeps its hash.
  const QTextCharFormat& linkTo(const QString& url) const {
    if (const auto it = links.constFind(url); it != links.cend()) return *it;
    if (links.size() >= kLinkFormats) links.clear();
    QTextCharFormat f = link;
    f.setAnchorHref(url);
    return *links.insert(url, f);
  }

  bool fits(const TextLook& l) const {
    return l.link == look.link && l.basePixelSize == look.basePixelSize && l.headingFamily == look.headingFamily &&
           l.monoFamily == look.monoFamily;
  }

  const QTextCharFormat& of(const TextSpan& sp) const {
    switch (sp.kind) {
      case SpanKind::code: return code;
      case SpanKind::bold: return bold;
      case SpanKind::link: return link;
      case SpanKind::plain: break;
    }
    switch (sp.mark) {
      case TextMark::find: return find;
      case TextMark::highlight: return highlight;
      case TextMark::mentionMe: return mentionMe;
      case TextMark::mention: return mention;
      case TextMark::none: break;
    }
    return plain;
  }
};

// The formats of the look last written on this thread (a document is written on its own thread).
const SpanFormats& spanFormats(const TextLook& look) {
  thread_local std::optional<SpanFormats> last;
  if (!last || !last->fits(look)) last.emplace(look);
  return *last;
}

const QTextCharFormat& spanFormat(const SpanFormats& formats, const TextSpan& sp) {
  return sp.kind == SpanKind::link ? formats.linkTo(sp.url) : formats.of(sp);
}

}  // namespace

void writeSegment(QTextDocument& doc, const QString& segment, const SegmentLayout& layout, const TextLook& look) {
  // A shown text keeps no undo history (clearing gave none either); recording it costs a copy of
  // every run, and turning it off also drops the text the old content left behind.
  const bool undo = doc.isUndoRedoEnabled();
  doc.setUndoRedoEnabled(false);
  // Frames are not ours to take apart span by span.
  if (!doc.rootFrame()->childFrames().isEmpty()) doc.clear();
  QTextCursor c(&doc);
  // One edit replaces the whole content, so the document is laid out once, when it ends: clear()
  // lays the emptied document out twice before the first span goes in. What clear() would reset
  // in the block that stays is reset by hand.
  c.beginEditBlock();
  // What select(Document) selects, without working out the first block's direction twice.
  c.setPosition(doc.characterCount() - 1, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  if (c.blockFormat() != QTextBlockFormat()) c.setBlockFormat(QTextBlockFormat());
  if (c.blockCharFormat() != QTextCharFormat()) c.setBlockCharFormat(QTextCharFormat());
  if (layout.plain) {
    c.insertText(segment, QTextCharFormat());
  } else {
    const SpanFormats& formats = spanFormats(look);
    qsizetype length = 0;
    for (const auto& sp : layout.spans) length += sp.text.size();
    QString shown;
    shown.reserve(length);
    for (const auto& sp : layout.spans) shown += sp.text;
    if (shown.contains(QLatin1Char('\r'))) {
      // A "\r\n" becomes one block break: offsets in the shown text no longer hold.
      for (const auto& sp : layout.spans) c.insertText(sp.text, spanFormat(formats, sp));
    } else {
      // Every insertion walks the document's cursors: the whole text goes in at once and only
      // the decorated spans get their format afterwards.
      c.insertText(shown, QTextCharFormat());
      int at = 0;
      for (const auto& sp : layout.spans) {
        const int len = static_cast<int>(sp.text.size());
        if (len > 0 && !(sp.kind == SpanKind::plain && sp.mark == TextMark::none)) {
          c.setPosition(at);
          c.setPosition(at + len, QTextCursor::KeepAnchor);
          c.setCharFormat(spanFormat(formats, sp));
        }
        at += len;
      }
    }
  }
  c.endEditBlock();
  doc.setUndoRedoEnabled(undo);
}

}  // namespace torvane::app::ui
