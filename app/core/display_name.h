#pragma once
// Short names of people for narrow columns (East-Asian wide characters count 2), distinct
// names within a room, bot names and the source badges of AI answers.
#include <QString>
#include <QStringList>
#include <optional>

namespace torvane::app::display_name {

// The text before the first "@" (when it stands at index 1 or later), trimmed; the whole
// trimmed text when that is empty.
QString localPart(const QString& name);
// Display width of one code point: 2 in the East-Asian wide ranges, else 1.
int codePointWidth(char32_t c);
// Cut at the first code point that would pass `maxWidth`; "…" appended (not counted) when cut.
QString truncateToWidth(const QString& text, int maxWidth, bool ellipsis = true);
QString shortDisplayName(const QString& name);
// One distinct short name per member, same order; repeats get the counters 2, 3, ...
QStringList roomDisplayNames(const QStringList& names);
QString botDisplayName(const QString& owner, const QString& label);
QString aiSourceBadge(const QString& kind, const QString& name);
std::optional<QString> displayBotBadge(const std::optional<QString>& badge, const QString& authorLabel);

}  // namespace torvane::app::display_name
