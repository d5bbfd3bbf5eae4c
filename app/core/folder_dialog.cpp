#include "app/core/folder_dialog.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <memory>

namespace torvane::app {

QCoro::Task<std::optional<QString>> pickFolderDialog(QString start, QString confirm) {
  // Deleted here once it has answered: a dialog that deletes itself on close can be gone before
  // the awaited signal reaches this coroutine, which then never resumes.
  QPointer<QFileDialog> d = new QFileDialog(nullptr, QString(), start);
  d->setFileMode(QFileDialog::Directory);
  d->setOption(QFileDialog::ShowDirsOnly);
  if (!confirm.isEmpty()) d->setLabelText(QFileDialog::Accept, confirm);
  auto chosen = std::make_shared<std::optional<QString>>();
  QObject::connect(d.data(), &QFileDialog::filesSelected, d.data(), [chosen](const QStringList& files) {
    if (!files.isEmpty()) *chosen = files.first();
  });
  d->open();
  const int result = co_await qCoro(d.data(), &QDialog::finished);
  if (d) d->deleteLater();
  if (result != QDialog::Accepted) co_return std::nullopt;
  co_return *chosen;
}

QCoro::Task<QStringList> pickFilesDialog(QString filter) {
  // From the home folder, not from wherever the app was started.
  QPointer<QFileDialog> d = new QFileDialog(nullptr, QString(), QDir::homePath());
  d->setFileMode(QFileDialog::ExistingFiles);
  if (!filter.isEmpty()) d->setNameFilter(filter);
  auto chosen = std::make_shared<QStringList>();
  QObject::connect(d.data(), &QFileDialog::filesSelected, d.data(),
                   [chosen](const QStringList& files) { *chosen = files; });
  d->open();
  const int result = co_await qCoro(d.data(), &QDialog::finished);
  if (d) d->deleteLater();
  if (result != QDialog::Accepted) co_return QStringList();
  co_return *chosen;
}

}  // namespace torvane::app
