/*
 * Finds an attachment's local copy and decides what a tap and a finished fetch lead to.
 * resolveLocal goes from the plain path to the own share and then the cache; the other decisions
 * rest on their arguments alone.
 */
#include "app/ui/chat/core/attachment_rules.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/chat/attachments/chat_attachments.h"

namespace torvane::app::ui::attach {

QString attachmentName(const QString& attachment) {
  if (const auto ref = chat::ShareRef::parse(attachment)) return ref->path.section(QLatin1Char('/'), -1);
  // Splitting at both separators makes C:\docs\a.png and /docs/a.png both show as a.png, whichever
  // system wrote the path.
  return attachment.split(QRegularExpression(QStringLiteral("[\\\\/]"))).last();
}

bool isImageName(const QString& name) {
  static const char* const kExts[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  const QString lower = name.toLower();
  for (const char* e : kExts)
    if (lower.endsWith(QLatin1String(e))) return true;
  return false;
}

bool localPathAllowed(const QString& path, const ResolveEnv& env) {
  if (path.isEmpty() || chat::ShareRef::isRef(path)) return false;
  const auto target = chat::regularFileTarget(path);
  if (!target) return false;
  if (env.ownMessage) return true;
  for (const QString& root : env.trustedRoots) {
    const QString canonRoot = QFileInfo(root).canonicalFilePath();
    // A missing root has an empty canonical path; without this skip the prefix would be just "/"
    // and match any absolute Unix path.
    if (canonRoot.isEmpty()) continue;
    // The added slash keeps the root /data/chat from matching /data/chat-old/a.png.
    if (target->startsWith(canonRoot + QLatin1Char('/'))) return true;
  }
  return false;
}

std::optional<QString> resolveLocal(const QString& attachment, const ResolveEnv& env) {
  if (localPathAllowed(attachment, env)) return attachment;
  if (const auto ref = chat::ShareRef::parse(attachment); ref && env.shareLocal) {
    // A share whose file is gone falls through to the cache.
    if (const auto p = env.shareLocal(*ref); p && QFileInfo(*p).isFile()) return p;
  }
  if (env.cached) return env.cached(attachment);
  return std::nullopt;
}

TapStep tapStep(bool downloading, const QString& attachment, bool remoteClient, bool guestRoom, bool hostDown) {
  if (downloading) return TapStep::nothing;
  // A plain path is fetched only by a remote client or in a guest room; elsewhere the tap does
  // nothing.
  if (!chat::ShareRef::isRef(attachment) && !remoteClient && !guestRoom) return TapStep::nothing;
  if (hostDown) return TapStep::hostDown;
  return TapStep::fetch;
}

FetchEnd fetchEnd(bool onScreen, const QString& fetched, const QString& shown, const std::optional<QString>& result) {
  if (!onScreen || fetched != shown) return FetchEnd::dropped;
  if (!result || result->isEmpty()) return FetchEnd::idle;
  // Either name is enough, so a cached copy without an image extension still shows as a picture if
  // the attachment's name has one.
  return isImageName(attachmentName(fetched)) || isImageName(*result) ? FetchEnd::picture : FetchEnd::link;
}

}  // namespace torvane::app::ui::attach
