#include "app/core/folder_dialog.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QPointer>

namespace torvane::app {

QCoro::Task<std::optional<QString>> pickFolderDialog(QString start, QString confirm) {
  QPointer<QFileDialog> d = new QFileDialog(nullptr, QString(), start);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFileMode(QFileDialog::Directory);
  d->setOption(QFileDialog::ShowDirsOnly);
  if (!confirm.isEmpty()) d->setLabelText(QFileDialog::Accept, confirm);
  d->open();
  const int result = co_await qCoro(d.data(), &QDialog::finished);
  if (!d || result != QDialog::Accepted || d->selectedFiles().isEmpty()) co_return std::nullopt;
  co_return d->selectedFiles().first();
}

QCoro::Task<QStringList> pickFilesDialog(QString filter) {
  QPointer<QFileDialog> d = new QFileDialog(nullptr);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFileMode(QFileDialog::ExistingFiles);
  if (!filter.isEmpty()) d->setNameFilter(filter);
  d->open();
  const int result = co_await qCoro(d.data(), &QDialog::finished);
  if (!d || result != QDialog::Accepted) co_return QStringList();
  co_return d->selectedFiles();
}

}  // namespace torvane::app
