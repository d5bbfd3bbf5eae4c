#pragma once
// The devices of other accounts this user was already told about: qo_seen_shares.txt in the
// support folder, one virtual id per line.
#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/share/folder_acl.h"

namespace torvane::app {

using VidSet = OrderedSet<int64_t>;

constexpr const char* kSeenSharesFile = "qo_seen_shares.txt";

// Nothing when no list was ever saved; an empty set when reading fails.
QCoro::Task<std::optional<VidSet>> loadSeenSharedVids();
// Rewrites the file whole; failures leave the old file.
QCoro::Task<void> saveSeenSharedVids(VidSet vids);

// The file's text and its reading, for the two above.
QByteArray seenSharesText(const VidSet& vids);
VidSet parseSeenShares(const QByteArray& text);

}  // namespace torvane::app
