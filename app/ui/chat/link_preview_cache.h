#pragma once
// Link previews for the app's screens: one lookup per address for the run (a lookup that found
// nothing included), shared by every bubble; pictures come through the same guarded fetching and
// reach the scene through the "linkpreview" image provider. The app's composition makes the one
// cache; a card takes its engine's.
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

#include "app/ui/chat/core/link_meta.h"

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class ChatTextEnv;
class PreviewFetcher;

class LinkPreviewCache : public QObject {
  Q_OBJECT
 public:
  explicit LinkPreviewCache(QObject* parent) : QObject(parent) {}

  struct Entry {
    bool done = false;
    std::optional<LinkMeta> meta;
    int id = 0;            // the picture's id in the image provider
    bool picture = false;  // the picture arrived and decoded
  };
  // The lookup of `url`, started on the fetcher and hosts of `text` when it has none.
  const Entry& fetch(const QString& url, ChatTextEnv& text);
  const Entry* find(const QString& url) const;
  QImage picture(int id) const { return pictures_.value(id); }
  // Adds this cache's image provider to an engine that lacks one.
  void provideImages(QQmlEngine* engine);
  // Forgets the lookups that hold a picture (memory is short): a card made later looks again.
  void dropPictures();

 signals:
  void updated(const QString& url);

 private:
  QCoro::Task<void> load(QString url, std::shared_ptr<PreviewFetcher> fetcher, VideoSiteHosts videoHosts);
  QHash<QString, Entry> entries_;
  QHash<int, QImage> pictures_;
  int nextId_ = 1;
};

// A card's view of the cache: its engine's (classBegin).
class LinkPreview : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY previewChanged)
  Q_PROPERTY(QString title READ title NOTIFY previewChanged)
  Q_PROPERTY(QString host READ host NOTIFY previewChanged)
  // "image://linkpreview/<id>" once the picture arrived, else empty.
  Q_PROPERTY(QString picture READ picture NOTIFY previewChanged)
 public:
  explicit LinkPreview(QObject* parent = nullptr) : QObject(parent) {}
  void classBegin() override;
  void componentComplete() override {}
  QString url() const { return url_; }
  void setUrl(const QString& u);
  bool ready() const;
  QString title() const;
  QString host() const;
  QString picture() const;
  // Opens the card's address.
  Q_INVOKABLE void open() const;

 signals:
  void urlChanged();
  // The fetched card for the address: ready, title, host, picture.
  void previewChanged();

 private:
  const LinkPreviewCache::Entry* entry() const;
  LinkPreviewCache* cache_ = nullptr;
  QString url_;
};

class LinkPreviewImages : public QQuickImageProvider {
 public:
  explicit LinkPreviewImages(const LinkPreviewCache& cache)
      : QQuickImageProvider(QQuickImageProvider::Image), cache_(cache) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;

 private:
  const LinkPreviewCache& cache_;
};

}  // namespace torvane::app::ui
