/*
 * Keeps one set of part pointers per QML engine and finds it again from the engine or from an
 * object QML made. exposeCore() stores the set in a named child of the engine; until it has run,
 * the lookups find nothing. A second call overwrites the set in place, so pointers to it stay good
 * while the engine lives.
 */
#include "app/composition/qml/core_parts.h"

#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>

namespace torvane::app::qml {

namespace {

// Lives as the engine's child, so the parts go with the engine.
class CorePartsHolder : public QObject {
 public:
  // holderOf() finds and casts the holder by this name alone, so no other child of the engine may
  // carry it.
  explicit CorePartsHolder(QQmlEngine& engine) : QObject(&engine) { setObjectName(QStringLiteral("torvaneCoreParts")); }
  CoreParts parts;
};

CorePartsHolder* holderOf(const QQmlEngine* engine) {
  if (!engine) return nullptr;
  for (QObject* child : engine->children())
    if (child->objectName() == QLatin1String("torvaneCoreParts")) return static_cast<CorePartsHolder*>(child);
  return nullptr;
}

}  // namespace

void exposeCore(QQmlEngine& engine, const CoreParts& parts) {
  CorePartsHolder* h = holderOf(&engine);
  if (!h) h = new CorePartsHolder(engine);
  h->parts = parts;
}

const CoreParts* coreParts(const QQmlEngine* engine) {
  const CorePartsHolder* h = holderOf(engine);
  return h ? &h->parts : nullptr;
}

const CoreParts& coreParts(const QObject* qmlObject) {
  const QQmlEngine* engine = qmlEngine(qmlObject);
  const CoreParts* parts = coreParts(engine);
  if (!parts)
    qFatal("%s: %s", qmlObject ? qmlObject->metaObject()->className() : "?",
           engine ? "the engine was handed no Torvane.Core parts" : "not made by a QML engine");
  return *parts;
}

QObject* keptForQml(QObject* part, QJSEngine* js, const char* name) {
  if (!part) qFatal("Torvane: the engine was handed no %s", name);
  Q_ASSERT(!js || js->thread() == part->thread());
  // Without this the engine would own the singleton and delete it.
  QJSEngine::setObjectOwnership(part, QJSEngine::CppOwnership);
  return part;
}

}  // namespace torvane::app::qml
