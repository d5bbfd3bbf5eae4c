#pragma once
// Whole-file writes of the chat store: always through a temporary sibling that is flushed to
// disk and renamed over the target, so a crash leaves the old or the new file whole.
#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

namespace torvane::app::chat {

// Files of the store are the user's alone (0600); its folders are made so with this (0700).
void makePrivateDir(const QString& path);

// Temporary name: path + "." + pid + "." + a per-process counter + ".tmp".
QString atomicTempName(const QString& path);

// Writes and renames; the error text, or none. No retries.
std::optional<QString> writeFileAtomicOnce(const QString& path, const QByteArray& bytes);
// The same with every error ignored (the store's own files).
void writeFileQuietly(const QString& path, const QByteArray& bytes);

// The replicas' writer: a failed rename is retried after 40, 80 and 160 ms; after the fourth
// failure the bytes are written directly over the path. Throws AppError when that fails too.
// No temporary file stays behind.
QCoro::Task<void> writeFileAtomic(QString path, QByteArray bytes);

// Tests replace the rename step (arguments: from, to; result: the error text or none).
using RenameFn = std::function<std::optional<QString>(const QString&, const QString&)>;
void setRenameForTest(RenameFn fn);

}  // namespace torvane::app::chat
