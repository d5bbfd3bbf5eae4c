// A bare Qt Quick window beside which the app's start is measured: one rectangle, the first frame
// grabbed to the file given as the only argument (as the app's "shot" step does).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData(R"(import QtQuick
Window { width: 1100; height: 720; visible: true; Rectangle { anchors.fill: parent; color: "white" } })");
  auto* w = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  if (!w) return 1;
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  QObject::connect(
      w, &QQuickWindow::frameSwapped, w,
      [w, out] {
        if (!out.isEmpty()) w->grabWindow().save(out);
      },
      Qt::SingleShotConnection);
  return app.exec();
}
