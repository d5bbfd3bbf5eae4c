#pragma once
// The browse-backups search: the field's text debounced by 250 ms into one query_backup_index,
// answers for text no longer in the field dropped, a failure kept with its text.
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <cstdint>
#include <functional>

#include "app/core/service_client.h"

namespace torvane::app {

QString backupSizeText(int64_t bytes);
// "HH:mm" for today (local time), else "M/D HH:mm"; empty below 1.
QString backupWhenText(int64_t uploadedMs, int64_t nowMs);

class BackupQuery : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool answered READ answered NOTIFY rowsChanged)
  // One map per row: name, line (folder · size · time), kept.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  // The unreachable text with the failure, after a failed query; empty otherwise.
  Q_PROPERTY(QString error READ error NOTIFY rowsChanged)

 public:
  explicit BackupQuery(QObject* parent = nullptr);
  BackupQuery(IpcEndpoint endpoint, int debounceMs, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool answered() const { return answered_; }
  QVariantList rows() const { return rows_; }
  QString error() const { return error_; }
  void setClock(std::function<int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

  // After every edit of the field.
  Q_INVOKABLE void onChanged(const QString& text);
  Q_INVOKABLE void search(const QString& text);

 signals:
  void loadingChanged();
  void rowsChanged();

 private:
  QCoro::Task<void> run(QString text, quint64 seq);
  void setLoading(bool b);

  IpcEndpoint ep_;
  QTimer debounce_;
  QString text_;
  QString pendingText_;
  quint64 seq_ = 0;
  bool loading_ = false;
  bool answered_ = false;
  QVariantList rows_;
  QString error_;
  std::function<int64_t()> nowMs_;
};

}  // namespace torvane::app
