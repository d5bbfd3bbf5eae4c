#pragma once
// A sign-in provider's logo, painted here: Google's G, Microsoft's four squares, GitHub's angle
// brackets and Apple's apple; any other provider leaves an empty 16-wide space.
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace torvane::app::ui {

class ProviderLogo : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString provider READ provider WRITE setProvider NOTIFY providerChanged)
 public:
  explicit ProviderLogo(QQuickItem* parent = nullptr);
  QString provider() const { return provider_; }
  void setProvider(const QString& p);
  void paint(QPainter* p) override;
  // The logo's side for a provider id.
  static qreal sideFor(const QString& provider);

 signals:
  void providerChanged();

 private:
  QString provider_;
};

}  // namespace torvane::app::ui
