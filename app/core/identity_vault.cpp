/*
 * Copies the registration and identity key files between the support folder and a folder per
 * account. archive() saves the current pair and restore() puts an account's pair back, both
 * through copyReplacing, which swaps in one whole file at a time. The key file alone marks an
 * archive as present.
 */
#include "app/core/identity_vault.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "app/core/app_error.h"

namespace torvane::app {

namespace {

// The key comes last: if a first archive fails at the registration file, no key is there yet and
// hasArchive() stays false.
const char* const kFiles[] = {kRegistrationFile, kIdentityKeyFile};

// Replaces `to` with the bytes of `from` atomically, keeping the key file private.
void copyReplacing(const QString& from, const QString& to) {
  QFile in(from);
  if (!in.open(QIODevice::ReadOnly)) throw AppError(QStringLiteral("cannot read ") + from + ": " + in.errorString());
  const QByteArray bytes = in.readAll();
  QSaveFile out(to);
  // A short write counts as a failure too; until commit, the old target stays in place.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
    out.cancelWriting();
    throw AppError(QStringLiteral("cannot write ") + to + ": " + out.errorString());
  }
  // Set before commit gives the file its final name, so the key does not appear there with wider
  // access.
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (!out.commit()) throw AppError(QStringLiteral("cannot write ") + to + ": " + out.errorString());
}

}  // namespace

QString IdentityVault::folderOf(int64_t accountId) const {
  return QDir(dir_).filePath(QStringLiteral("identities/") + QString::number(accountId));
}

bool IdentityVault::hasArchive(int64_t accountId) const {
  return QFile::exists(QDir(folderOf(accountId)).filePath(QString::fromLatin1(kIdentityKeyFile)));
}

void IdentityVault::archive(int64_t accountId) const {
  const QDir support(dir_);
  if (!QFile::exists(support.filePath(QString::fromLatin1(kIdentityKeyFile)))) return;
  const QString folder = folderOf(accountId);
  if (!QDir().mkpath(folder)) throw AppError(QStringLiteral("cannot create ") + folder);
  for (const char* name : kFiles) {
    const QString from = support.filePath(QString::fromLatin1(name));
    // Only the key is required; an absent registration file is skipped, not an error.
    if (QFile::exists(from)) copyReplacing(from, QDir(folder).filePath(QString::fromLatin1(name)));
  }
}

bool IdentityVault::restore(int64_t accountId) const {
  if (!hasArchive(accountId)) return false;
  const QDir folder(folderOf(accountId));
  for (const char* name : kFiles) {
    const QString from = folder.filePath(QString::fromLatin1(name));
    if (QFile::exists(from)) copyReplacing(from, QDir(dir_).filePath(QString::fromLatin1(name)));
  }
  return true;
}

}  // namespace torvane::app
