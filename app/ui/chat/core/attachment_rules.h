#pragma once
// How an attachment of a message finds its local copy, what a tap on its row does, and what a
// finished fetch leaves on screen.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/chat/share_ref.h"

namespace torvane::app::ui::attach {

// The shown name: the last segment of a share reference's path, else of the text split at "\" or "/".
QString attachmentName(const QString& attachment);
// The name, lower-cased, ends in .png, .jpg, .jpeg, .gif, .webp or .bmp.
bool isImageName(const QString& name);

struct ResolveEnv {
  bool ownMessage = false;   // written on this device
  QStringList trustedRoots;  // this device's chat store, attachment cache and room folders
  std::function<std::optional<QString>(const chat::ShareRef&)> shareLocal;  // own shares only
  std::function<std::optional<QString>(const QString&)> cached;
};
// A plain path counts as this device's file only in an own message or inside a trusted root.
bool localPathAllowed(const QString& path, const ResolveEnv& env);
// The local copy known now: an allowed existing file, an own share's file, the cached copy.
// None: the cache is looked up later.
std::optional<QString> resolveLocal(const QString& attachment, const ResolveEnv& env);

enum class TapStep { nothing, hostDown, fetch };
// What a tap on a row without a local copy does.
TapStep tapStep(bool downloading, const QString& attachment, bool remoteClient, bool guestRoom, bool hostDown);

enum class FetchEnd { dropped, idle, picture, link };
// What a finished fetch leaves: dropped when the view left or shows another attachment; idle
// for no result; a picture for an image; else the link that opens the file on the next tap.
FetchEnd fetchEnd(bool onScreen, const QString& fetched, const QString& shown, const std::optional<QString>& result);

}  // namespace torvane::app::ui::attach
