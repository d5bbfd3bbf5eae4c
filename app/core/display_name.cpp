/*
 * Shortens names to fit six columns and builds the labels shown beside AI answers. A name first
 * loses what follows its "@", then is cut by display width rather than by character count; room
 * lists run the same two steps again with less room when a number must follow. The functions keep
 * no state between calls.
 */
#include "app/core/display_name.h"

#include <QHash>

namespace torvane::app::display_name {

QString localPart(const QString& name) {
  const qsizetype at = name.indexOf(QLatin1Char('@'));
  const QString part = (at >= 1 ? name.left(at) : name).trimmed();
  // " @x" has its "@" at index 1, but the part before it trims to nothing, so the result is "@x".
  return part.isEmpty() ? name.trimmed() : part;
}

int codePointWidth(char32_t c) {
  static constexpr char32_t kWide[][2] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
      {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
  };
  for (const auto& r : kWide)
    if (c >= r[0] && c <= r[1]) return 2;
  return 1;
}

QString truncateToWidth(const QString& text, int maxWidth, bool ellipsis) {
  int width = 0;
  // Counts code points, not UTF-16 units, so the cut cannot split a surrogate pair.
  const std::u32string cps = text.toStdU32String();
  for (size_t i = 0; i < cps.size(); ++i) {
    width += codePointWidth(cps[i]);
    if (width > maxWidth) {
      QString part = QString::fromStdU32String(cps.substr(0, i));
      return ellipsis ? part + QChar(0x2026) : part;
    }
  }
  return text;
}

QString shortDisplayName(const QString& name) { return truncateToWidth(localPart(name), 6); }

QStringList roomDisplayNames(const QStringList& names) {
  QStringList shorts;
  QHash<QString, int> count;
  for (const QString& n : names) {
    shorts << shortDisplayName(n);
    ++count[shorts.back()];
  }
  QHash<QString, int> seen;
  QStringList out;
  for (qsizetype i = 0; i < names.size(); ++i) {
    const QString& s = shorts[i];
    const int k = ++seen[s];
    if (count[s] == 1 || k == 1) {
      out << s;
      continue;
    }
    const QString counter = QString::number(k);
    // The counter takes its columns from the six: "alexander" and "alexandra" both shorten to
    // "alexan…", so the second becomes "alexa" plus "2".
    const int room = std::max(1, 6 - static_cast<int>(counter.size()));
    out << truncateToWidth(localPart(names[i]), room, false) + counter;
  }
  return out;
}

QString botDisplayName(const QString& owner, const QString& label) {
  return shortDisplayName(owner) + QLatin1Char('(') + label + QLatin1Char(')');
}

QString aiSourceBadge(const QString& kind, const QString& name) {
  if (kind == QLatin1String("mine")) {
    const QString n = name.trimmed();
    return n.isEmpty() ? QStringLiteral("AI") : n + QStringLiteral(" AI");
  }
  if (kind == QLatin1String("ext")) return QStringLiteral("외부");
  if (kind == QLatin1String("context")) return QStringLiteral("컨텍스트");
  return QStringLiteral("빌림");
}

std::optional<QString> displayBotBadge(const std::optional<QString>& badge, const QString& authorLabel) {
  static const QString kMine = QStringLiteral("내 AI");
  if (!badge) return std::nullopt;
  if (!badge->startsWith(kMine)) return badge;
  const qsizetype open = authorLabel.indexOf(QLatin1Char('('));
  const qsizetype close = authorLabel.lastIndexOf(QLatin1Char(')'));
  // With the badge "내 AI x" and the author "bora(helper)" the result is "helper AI x"; without
  // parentheses the owner is empty and it reads "AI x".
  const QString owner = (open >= 0 && close > open) ? authorLabel.mid(open + 1, close - open - 1) : QString();
  return aiSourceBadge(QStringLiteral("mine"), owner) + badge->mid(kMine.size());
}

}  // namespace torvane::app::display_name
