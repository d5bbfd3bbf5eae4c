#pragma once
// What the Qt Quick Test runner (app/ui/tests/quick_runner.cpp) gives each test file: a fresh
// state (a temporary support folder, the light palette, English), the objects the file's setup
// installs, and a place for its screenshots.
//
// A test file tst_<screen>.qml asks for objects with a setup of the same name, compiled into the
// runner from app/ui/tests/tst_<screen>.cpp:
//
//   TORVANE_QUICK_SETUP(tst_devices) {
//     fixtures.add("controller", new FakeDevicesController);   // Fixtures.get("controller")
//   }
//
// It runs in the runner's qmlEngineAvailable, before the file is loaded, so it may also put
// fakes behind singletons the screen reads. The fixtures own what is added and go with the
// file's engine.
#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui::testing {

class QuickFixtures : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Fixtures)
  QML_SINGLETON
  // $TORVANE_SHOTS, or empty when screenshots are not kept.
  Q_PROPERTY(QString shotsDir READ shotsDir CONSTANT)

 public:
  // The fixtures of `engine`, made by the runner before the file loads.
  static QuickFixtures* create(QQmlEngine* engine, QJSEngine*);
  // Resets the shared state and runs the setup registered for `testFile` (its base name), if any.
  static QuickFixtures* install(QQmlEngine& engine, const QString& testFile);

  void add(const QString& name, QObject* object);
  // The object added under `name`; a script error for a name no setup added.
  Q_INVOKABLE QObject* get(const QString& name) const;
  // Puts one of ko, en, zh, zh_Hant, ja in force for what is created next; false for another code.
  Q_INVOKABLE bool useLanguage(const QString& code);
  // The file for screenshot `name` under shotsDir (created), or empty when shots are not kept.
  Q_INVOKABLE QString shotPath(const QString& name) const;
  // Saves the whole window of `item`, popups included, as screenshot `name` (when shots are kept).
  Q_INVOKABLE void shotWindow(QObject* item, const QString& name) const;
  // The contrast ratio of two opaque colours (1 to 21), as the accessibility guidelines reckon it.
  Q_INVOKABLE double contrast(const QColor& a, const QColor& b) const;
  // The pointer shape an item shows (a Qt::CursorShape value).
  Q_INVOKABLE int cursorShapeOf(QObject* item) const;
  QString shotsDir() const;

 private:
  explicit QuickFixtures(QQmlEngine* engine);
  QQmlEngine* engine_;
  QTemporaryDir support_;
  QHash<QString, QPointer<QObject>> objects_;
};

using QuickSetup = void (*)(QuickFixtures& fixtures, QQmlEngine& engine);
bool registerQuickSetup(const char* testName, QuickSetup setup);

}  // namespace torvane::app::ui::testing

#define TORVANE_QUICK_SETUP(name)                                                                             \
  static void torvaneQuickSetup_##name(::torvane::app::ui::testing::QuickFixtures&, QQmlEngine&);             \
  [[maybe_unused]] static const bool torvaneQuickSetupAdded_##name =                                          \
      ::torvane::app::ui::testing::registerQuickSetup(#name, &torvaneQuickSetup_##name);                      \
  static void torvaneQuickSetup_##name([[maybe_unused]] ::torvane::app::ui::testing::QuickFixtures& fixtures, \
                                       [[maybe_unused]] QQmlEngine& engine)
