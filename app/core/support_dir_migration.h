#pragma once
// Carries the support folder of the app's earlier name over into the current one, once: when
// the current folder has no device identity yet and the old one has. Files keep their modes
// (the identity key stays readable by this user only); nothing in the current folder is
// overwritten and the old folder is left as it was.
#include <QString>
#include <optional>

namespace torvane::app::support_dir_migration {

// $XDG_CONFIG_HOME (else ~/.config) + "/com.qovesk/Vesk"; none without either.
std::optional<QString> legacyDir();
// Never fails outwardly; the number of files copied (0 when nothing was to be done).
int migrateSupportDirIfNeeded(const QString& currentDir, const std::optional<QString>& legacy = legacyDir());
// Copies the tree without following links (links are skipped); files already at the
// destination stay. Throws AppError on a failure, after what was copied so far.
int copyTree(const QString& source, const QString& target);

}  // namespace torvane::app::support_dir_migration
