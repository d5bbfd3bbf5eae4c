/*
 * Reads the file on each call and takes its trimmed text only when the whole of it fits the name
 * pattern, so an inner space, a slash or a second line rejects it.
 */
#include "app/core/talk_dispatch_model.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace torvane::app {

QString readDispatchModel(const std::optional<QString>& talkRoot, const std::function<void(const QString&)>& log) {
  if (!talkRoot || talkRoot->trimmed().isEmpty()) return {};
  QFile f(QDir(talkRoot->trimmed()).filePath(QStringLiteral("jobs/dispatch_model.txt")));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QString model = QString::fromUtf8(f.readAll()).trimmed();
  if (model.isEmpty()) return {};
  static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9._:-]+$"));
  if (!name.match(model).hasMatch()) {
    // Cut to 80 characters, as the rejected text can have any length.
    if (log) log(QStringLiteral("talk: dispatch_model.txt ignored, not a model name: ") + model.left(80));
    return {};
  }
  return model;
}

}  // namespace torvane::app
