#pragma once
// The one worker thread that makes every call into the native core library, one at a time in
// arrival order, and its app-side handle with the time limits: 15 s for the worker to start,
// 15 s per call, 360 s for the browser sign-in. A call past its limit fails; its late reply is
// dropped by request id, and requests queued behind it wait until the export returns.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QThread>
#include <optional>

#include "app/core/ffi/quenlet_bindings.h"

namespace torvane::app {

class QuenletWorker : public QObject {
  Q_OBJECT
 public:
  explicit QuenletWorker(QString libraryPath) : path_(std::move(libraryPath)) {}

 public slots:
  // Loads the bindings; on failure the worker thread ends without announcing itself.
  void start();
  void serve(quint64 id, int fn, QString text);

 signals:
  void ready();
  void replied(quint64 id, QString text, QString error);

 private:
  QString path_;
  std::unique_ptr<QuenletBindings> bindings_;
};

struct QuenletLimits {
  int startMs = 15000;
  int callMs = 15000;
  int oidcMs = 360000;
};

class QuenletIsolate : public QObject {
  Q_OBJECT
 public:
  // Starts the worker at once; it opens the library on its own thread.
  explicit QuenletIsolate(QString libraryPath = QuenletBindings::defaultLibraryPath(), QuenletLimits limits = {},
                          QObject* parent = nullptr);
  ~QuenletIsolate() override;

  QCoro::Task<QString> registerDevice(QString json) { return dispatch(QuenletCall::registerDevice, json); }
  QCoro::Task<QString> signRelayServing(QString json) { return dispatch(QuenletCall::signRelayServing, json); }
  QCoro::Task<QString> openBrowser(QString json) { return dispatch(QuenletCall::openBrowser, json); }
  QCoro::Task<QString> oidcLogin(QString json) { return dispatch(QuenletCall::oidcLogin, json, limits_.oidcMs); }
  // Throws TimeoutError past the limit, AppError when the library failed the call itself.
  QCoro::Task<QString> dispatch(QuenletCall fn, QString json, std::optional<int> timeoutMs = std::nullopt);

 signals:
  void requestToWorker(quint64 id, int fn, QString text);
  void workerReady();
  // The worker's replies, relayed onto this thread's event loop.
  void replyArrived(quint64 id, QString text, QString error);

 private:
  QuenletLimits limits_;
  QThread* thread_ = nullptr;
  QuenletWorker* worker_ = nullptr;
  bool ready_ = false;
  quint64 nextId_ = 1;
};

}  // namespace torvane::app
