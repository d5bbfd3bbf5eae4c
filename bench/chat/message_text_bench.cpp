// Message text layout throughput: cutting at fences, tokenizing and marking, building the text
// document and laying it out 520 pixels wide, for mixed chat messages (Hangul, Han, kana, links,
// code, mentions) and for 1 MB adversarial texts against 1 MB of plain text. The layout of 2,000
// and 10,000 messages is also timed against the same texts laid out by QTextLayout alone (same
// font, same width) in the same run, and printed as ours, the baseline and the ratio (goal: at
// most 1.5x); and against QTextLayout given the same shown text and formats, which lays them out
// to the same height: the share of the formats that is the toolkit's own.
#include <benchmark/benchmark.h>

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <utility>

#include "app/ui/chat/core/message_text.h"

using namespace torvane::app::ui;

namespace {

QList<MentionRange> mentionsOf(const QString& text) {
  QList<MentionRange> out;
  for (const QString& label : {QStringLiteral("@김민수"), QStringLiteral("@kim")})
    for (qsizetype at = text.indexOf(label); at >= 0; at = text.indexOf(label, at + label.size()))
      out.push_back({static_cast<int>(at), static_cast<int>(at + label.size()), label.size() == 4});
  return out;
}

std::vector<QString> mixedMessages(int n) {
  const QStringList parts = {
      QStringLiteral("안녕하세요, 오늘 회의 자료를 공유합니다. "),
      QStringLiteral("这是一个关于网络配置的问题，请帮忙看看。"),
      QStringLiteral("ありがとうございます。確認してみます。"),
      QStringLiteral("see https://docs.example.com/guide/setup?lang=ko&v=2. "),
      QStringLiteral("run `ninja -C build` first, "),
      QStringLiteral("**important**: "),
      QStringLiteral("@김민수 님 확인 부탁해요 "),
      QStringLiteral("@kim please check www.example.org/path, "),
      QStringLiteral("plain English words for the rest of the line. "),
  };
  std::mt19937 rng(7);
  std::vector<QString> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    QString m;
    const int k = 2 + static_cast<int>(rng() % 6);
    for (int j = 0; j < k; ++j) m += parts[static_cast<int>(rng() % parts.size())];
    if (i % 10 == 0) m += QStringLiteral("\n```cpp\nint main() { return 0; }\n```\n이어서 설명합니다.");
    out.push_back(m);
  }
  return out;
}

// A bubble text's document as its view sets it up once: the chat font, wrapping, 520 pixels wide.
struct BubbleDoc {
  QTextDocument doc;
  BubbleDoc() {
    QFont font(QStringLiteral("SCDream"));
    font.setPixelSize(14);
    doc.setDefaultFont(font);
    doc.setDocumentMargin(0);
    setWrap(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setTextWidth(520);
  }
  // As the view does when its wrap mode changes: only then.
  void setWrap(QTextOption::WrapMode mode) {
    QTextOption o = doc.defaultTextOption();
    if (o.wrapMode() == mode) return;
    o.setWrapMode(mode);
    doc.setDefaultTextOption(o);
  }
};

// Everything a bubble's text costs before it is drawn; returns the laid-out height.
qreal layoutMessage(const QString& text, BubbleDoc& bubble, const QStringList& highlights) {
  QTextDocument& doc = bubble.doc;
  qreal h = 0;
  for (const auto& piece : splitFences(text)) {
    bubble.setWrap(hasLongUnbreakableRun(piece.text) ? QTextOption::WrapAnywhere
                                                     : QTextOption::WrapAtWordBoundaryOrAnywhere);
    if (piece.code) {
      doc.setPlainText(piece.text);
    } else {
      const auto layout = layoutSegment({piece.text, highlights, {}, mentionsOf(piece.text)});
      writeSegment(doc, piece.text, layout,
                   {QColor(0xFF6B3FD1), QStringLiteral("SCDream"), QStringLiteral("monospace"), 14});
    }
    h += doc.documentLayout()->documentSize().height();
  }
  return h;
}

void runMessages(benchmark::State& state) {
  const auto messages = mixedMessages(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  for (const auto& m : messages) bytes += m.toUtf8().size();
  const QStringList highlights = {QStringLiteral("회의 자료")};
  BubbleDoc doc;
  for (auto _ : state) {
    qreal h = 0;
    for (const auto& m : messages) h += layoutMessage(m, doc, highlights);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The same messages without the toolkit's shaping and line breaking.
void runMessagesText(benchmark::State& state) {
  const auto messages = mixedMessages(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  for (const auto& m : messages) bytes += m.toUtf8().size();
  const QStringList highlights = {QStringLiteral("회의 자료")};
  QTextDocument doc;
  const TextLook look{QColor(0xFF6B3FD1), QStringLiteral("SCDream"), QStringLiteral("monospace"), 14};
  for (auto _ : state) {
    for (const auto& m : messages)
      for (const auto& piece : splitFences(m)) {
        if (piece.code) continue;
        const auto layout = layoutSegment({piece.text, highlights, {}, mentionsOf(piece.text)});
        writeSegment(doc, piece.text, layout, look);
      }
    benchmark::DoNotOptimize(doc.characterCount());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}

QString megabyteOf(const QString& unit) {
  QString s;
  while (s.size() < 1024 * 1024) s += unit;
  return s;
}

QString adversarial(int kind) {
  switch (kind) {
    case 0: return megabyteOf(QStringLiteral("plain chat text without anything to decorate, a line of words.\n"));
    case 1: return megabyteOf(QStringLiteral("*"));
    case 2: return megabyteOf(QStringLiteral("`"));
    case 3: return megabyteOf(QStringLiteral("www."));
    case 4: return QStringLiteral("```py\n") + megabyteOf(QStringLiteral("x = 1 ``` not a close\n"));
    case 5: return megabyteOf(QStringLiteral("** `a ``` www.x ** ``"));
  }
  return {};
}

void runAdversarial(benchmark::State& state) {
  const QString text = adversarial(static_cast<int>(state.range(0)));
  BubbleDoc doc;
  for (auto _ : state) benchmark::DoNotOptimize(layoutMessage(text, doc, {}));
  state.SetBytesProcessed(state.iterations() * text.toUtf8().size());
}

// The text's own work without the toolkit's line breaking: fences, tokens, marks, the document.
void runAdversarialText(benchmark::State& state) {
  const QString text = adversarial(static_cast<int>(state.range(0)));
  QTextDocument doc;
  for (auto _ : state) {
    for (const auto& piece : splitFences(text)) {
      const auto layout = layoutSegment({piece.text, {}, {}, {}});
      writeSegment(doc, piece.text, layout,
                   {QColor(0xFF6B3FD1), QStringLiteral("SCDream"), QStringLiteral("monospace"), 14});
      benchmark::DoNotOptimize(layout.spans.size());
    }
  }
  state.SetBytesProcessed(state.iterations() * text.toUtf8().size());
}

// `text` laid out by QTextLayout in `font` with `formats`, wrapped 520 pixels wide from `top`;
// returns where its last line ends.
qreal layOut(const QString& text, const QFont& font, const QList<QTextLayout::FormatRange>& formats, qreal top) {
  QTextLayout layout(text, font);
  QTextOption o;
  o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(o);
  if (!formats.isEmpty()) layout.setFormats(formats);
  layout.beginLayout();
  qreal h = top;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(520);
    line.setPosition({0, h});
    h += line.height();
  }
  layout.endLayout();
  return h;
}

// The same texts laid out by QTextLayout alone: the toolkit's shaping and line breaking, nothing of
// ours; returns the laid-out height.
qreal layoutBare(const QString& text, const QFont& font) {
  QString lines = text;
  lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return layOut(lines, font, {}, 0);
}

void runMessagesBare(benchmark::State& state) {
  const auto messages = mixedMessages(static_cast<int>(state.range(0)));
  QFont font(QStringLiteral("SCDream"));
  font.setPixelSize(14);
  for (auto _ : state) {
    qreal h = 0;
    for (const auto& m : messages) h += layoutBare(m, font);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}

// What a message shows, as QTextLayout takes it: each piece's shown text and its format ranges,
// worked out before the timing.
struct ShownPiece {
  QString text;
  QList<QTextLayout::FormatRange> formats;
};

std::vector<ShownPiece> shownPieces(const QString& text, const QStringList& highlights) {
  const QColor link(0xFF6B3FD1);
  QTextCharFormat code, bold, linkFormat, highlight, mention, mentionMe;
  code.setFontFamilies({QStringLiteral("monospace")});
  code.setProperty(QTextFormat::FontPixelSize, 13);
  code.setBackground(QColor::fromRgba(kCodeSpanArgb));
  bold.setFontWeight(QFont::Bold);
  linkFormat.setForeground(link);
  linkFormat.setFontUnderline(true);
  highlight.setBackground(QColor::fromRgba(kHighlightMarkArgb));
  mention.setForeground(QColor::fromRgba(kMentionArgb));
  mention.setFontWeight(QFont::Bold);
  mentionMe = mention;
  QColor wash = QColor::fromRgba(kMentionArgb);
  wash.setAlphaF(0.16f);
  mentionMe.setBackground(wash);
  std::vector<ShownPiece> out;
  for (const auto& piece : splitFences(text)) {
    ShownPiece shown;
    if (piece.code) {
      shown.text = piece.text;
    } else {
      const auto layout = layoutSegment({piece.text, highlights, {}, mentionsOf(piece.text)});
      if (layout.plain) shown.text = piece.text;
      for (const auto& sp : layout.spans) {
        const QTextCharFormat* f = nullptr;
        switch (sp.kind) {
          case SpanKind::code: f = &code; break;
          case SpanKind::bold: f = &bold; break;
          case SpanKind::link: f = &linkFormat; break;
          case SpanKind::plain:
            if (sp.mark == TextMark::highlight) f = &highlight;
            if (sp.mark == TextMark::mention) f = &mention;
            if (sp.mark == TextMark::mentionMe) f = &mentionMe;
            break;
        }
        if (f) shown.formats.push_back({static_cast<int>(shown.text.size()), static_cast<int>(sp.text.size()), *f});
        shown.text += sp.text;
      }
    }
    shown.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    out.push_back(std::move(shown));
  }
  return out;
}

// A message's shown pieces laid out by QTextLayout with their formats: the toolkit doing the
// visible work of ours without a document.
qreal layoutFormatted(const std::vector<ShownPiece>& pieces, const QFont& font) {
  qreal h = 0;
  for (const auto& piece : pieces) h = layOut(piece.text, font, piece.formats, h);
  return h;
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The medians of five passes of each side over the messages, in milliseconds of this thread's CPU
// time (a busy machine stretches the wall time of both alike but not evenly). The sides take turns
// pass by pass, so a spell of load elsewhere falls on both rather than on one side's five passes.
template <typename F, typename G>
std::pair<double, double> medianMs(F ours, G bare) {
  std::vector<double> a, b;
  for (int r = 0; r < 5; ++r) {
    double t0 = threadCpuMs();
    ours();
    a.push_back(threadCpuMs() - t0);
    t0 = threadCpuMs();
    bare();
    b.push_back(threadCpuMs() - t0);
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[2], b[2]};
}

// Ours against QTextLayout alone, same messages, same run.
void printAgainstBare() {
  QFont font(QStringLiteral("SCDream"));
  font.setPixelSize(14);
  const QStringList highlights = {QStringLiteral("회의 자료")};
  std::printf("message layout against QTextLayout alone (median of 5, thread CPU time)\n");
  for (const int n : {2000, 10000}) {
    const auto messages = mixedMessages(n);
    BubbleDoc doc;
    qreal oursHeight = 0, bareHeight = 0;
    const auto layOutOurs = [&] {
      for (const auto& m : messages) oursHeight += layoutMessage(m, doc, highlights);
    };
    const auto [ours, bare] = medianMs(layOutOurs, [&] {
      for (const auto& m : messages) bareHeight += layoutBare(m, font);
    });
    benchmark::DoNotOptimize(oursHeight + bareHeight);
    std::printf("  %5d messages laid out %.0f pixels high (baseline %.0f)\n", n, oursHeight / 5, bareHeight / 5);
    std::printf("  %5d messages: ours %8.1f ms  baseline %8.1f ms  ratio %5.2fx\n", n, ours, bare,
                bare > 0 ? ours / bare : 0.0);
    // Not the goal's baseline, which lays the raw texts out in one font: the same shown text with
    // the same formats, to tell the toolkit's cost of the formats from ours.
    std::vector<std::vector<ShownPiece>> shown;
    shown.reserve(messages.size());
    for (const auto& m : messages) shown.push_back(shownPieces(m, highlights));
    qreal formattedHeight = 0;
    oursHeight = 0;
    const auto [ours2, formatted] = medianMs(layOutOurs, [&] {
      for (const auto& p : shown) formattedHeight += layoutFormatted(p, font);
    });
    benchmark::DoNotOptimize(oursHeight + formattedHeight);
    std::printf("  %5d messages shown with their formats laid out %.0f pixels high (ours %.0f)\n", n,
                formattedHeight / 5, oursHeight / 5);
    std::printf(
        "  %5d messages: ours %8.1f ms  QTextLayout with the same shown text and formats %8.1f ms  ratio %5.2fx\n", n,
        ours2, formatted, formatted > 0 ? ours2 / formatted : 0.0);
  }
  std::fflush(stdout);
}

}  // namespace

BENCHMARK(runMessagesBare)
    ->Name("MessageText/bare_layout_messages")
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(runAdversarialText)
    ->Name("MessageText/text_1MB")
    ->ArgName("kind")
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(runMessagesText)->Name("MessageText/text_messages")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(runMessages)->Name("MessageText/layout_messages")->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(runAdversarial)
    ->Name("MessageText/layout_1MB")
    ->ArgName("kind")  // 0 plain, 1 asterisks, 2 backticks, 3 www., 4 unclosed fence, 5 mixed marks
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printAgainstBare();
  return 0;
}
