#pragma once
// Personal files stay the user's: every folder the app makes is 0700 and every file 0600, and
// what an earlier version left more open is tightened at start.
#include <QString>
#include <sys/types.h>

namespace torvane::app::owner_only {

// From now on whatever this process creates is its owner's alone; gives the umask it had before.
mode_t restrictNewFiles();
// Takes the group and other bits off `dir` and everything under it that this user owns, on the
// same file system; links are not followed. False when `dir` itself could not be opened.
bool tighten(const QString& dir);
// `dir` is a folder of this user's alone: made 0700 when missing (its parent must exist); an
// existing one must be a real folder (no link) owned by this user, and is tightened to 0700.
bool ownFolder(const QString& dir);
// The user id at the other end of a connected Unix socket, or -1.
long peerUid(int fd);

}  // namespace torvane::app::owner_only
