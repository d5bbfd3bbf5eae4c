#pragma once
// Guide chats: the guide documents shipped with the app, parsed into assistant messages with an
// optional button into the app.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace torvane::app::chat {

struct GuideDoc {
  QString id;
  QString title;
  QStringList messages;  // at least one; the closing line last
  std::optional<QString> action;
  std::optional<QString> actionLabel;
};

// The guide ids in their fixed order.
const QStringList& guideIds();
// The document's guide, or none (no "#" title, an empty title, no message); `lang` picks the
// closing line.
std::optional<GuideDoc> parseGuide(const QString& id, const QString& text, int lang);
// Whether lines under a scope word are used (mobile, Mac and Windows are not, on this platform).
bool _scopeVisible(const QString& scope);
// The loadable guides of `assetRoot` (its guides/ folder) in the fixed order, in language `lang`
// where its folder has the document (guides/en/, zh/, zh_Hant/, ja/), else the Korean one.
std::vector<GuideDoc> loadGuideDocs(const QString& assetRoot, int lang);

class ChatStore;
// Guide threads nobody has written in follow the UI language `lang`: a thread whose title and
// messages are still those of its guide in another language gets the guide of `lang` instead,
// written to its file. The number of threads changed.
int followGuideLanguage(ChatStore& store, const QString& assetRoot, int lang);

}  // namespace torvane::app::chat
