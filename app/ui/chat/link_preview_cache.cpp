/*
 * Looks up link previews by address and shares their outcome among the cards that show them. fetch
 * inserts an entry and starts load, which fills it in two steps, metadata and then a square
 * thumbnail, and emits updated after each. LinkPreview passes that signal on to QML, and
 * LinkPreviewImages serves the thumbnail by the entry's id. classBegin must run before setUrl,
 * which uses the cache pointer it sets.
 */
#include "app/ui/chat/link_preview_cache.h"

#include <QPointer>
#include <QQmlEngine>

#include "app/composition/qml/core_parts.h"
#include "app/core/app_log.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_text_env.h"
#include "app/ui/chat/core/preview_fetch.h"

namespace torvane::app::ui {

namespace {
constexpr int kThumbPx = 112;  // drawn at 56 logical pixels
}

const LinkPreviewCache::Entry& LinkPreviewCache::fetch(const QString& url, ChatTextEnv& text) {
  auto it = entries_.find(url);
  if (it != entries_.end()) return *it;
  it = entries_.insert(url, Entry{});
  it->id = nextId_++;
  // The lookup runs on its own; its task is not awaited (the entry holds its outcome).
  auto task = load(url, text.fetcher(), text.videoHosts());
  Q_UNUSED(task);
  // The entry is found anew because load runs at once up to its first suspension and may reach the
  // hash meanwhile. The reference holds only until the hash next changes.
  return *entries_.find(url);
}

const LinkPreviewCache::Entry* LinkPreviewCache::find(const QString& url) const {
  const auto it = entries_.constFind(url);
  return it == entries_.constEnd() ? nullptr : &*it;
}

// The arguments are taken by value because the coroutine outlives its caller's; the shared pointer
// keeps the fetcher alive across both waits.
QCoro::Task<void> LinkPreviewCache::load(QString url, std::shared_ptr<PreviewFetcher> fetcher,
                                         VideoSiteHosts videoHosts) {
  // The cache goes with the parts that made it; a lookup still running then ends quietly.
  QPointer<LinkPreviewCache> self(this);
  std::optional<LinkMeta> meta;
  try {
    meta = co_await loadLinkMeta(url, *fetcher, videoHosts);
  } catch (const std::exception& e) {
    (void)AppLog::write(QStringLiteral("link preview failed: ") + QString::fromUtf8(e.what()));
  }
  if (!self || !entries_.contains(url)) co_return;
  Entry& e = entries_[url];
  e.done = true;
  e.meta = meta;
  emit updated(url);
  if (!meta || meta->image.isEmpty()) co_return;
  std::optional<QByteArray> bytes;
  try {
    bytes = co_await fetcher->get(QUrl(meta->image, QUrl::StrictMode), QDeadlineTimer(kPreviewDeadlineMs));
  } catch (const std::exception& ex) {
    (void)AppLog::write(QStringLiteral("link preview picture failed: ") + QString::fromUtf8(ex.what()));
  }
  if (!self || !bytes || !entries_.contains(url)) co_return;
  QImage img;
  if (!img.loadFromData(*bytes)) co_return;
  // Scaling covers the square and the copy then cuts its middle: a 400x200 picture becomes 224x112
  // and is cut from x = (224 - 112) / 2 = 56, y = 0.
  img = img.scaled(kThumbPx, kThumbPx, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  img = img.copy((img.width() - kThumbPx) / 2, (img.height() - kThumbPx) / 2, kThumbPx, kThumbPx);
  // Other lookups may have grown the hash during the download, so the earlier reference may no
  // longer hold.
  Entry& again = entries_[url];
  pictures_.insert(again.id, img);
  again.picture = true;
  emit updated(url);
}

// An entry and its image leave together. Entries without a picture stay, so a lookup still running
// finds its own when it resumes.
void LinkPreviewCache::dropPictures() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->picture) {
      pictures_.remove(it->id);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void LinkPreviewCache::provideImages(QQmlEngine* engine) {
  // The engine takes ownership of the provider, which keeps a reference to this cache.
  if (engine && !engine->imageProvider(QStringLiteral("linkpreview")))
    engine->addImageProvider(QStringLiteral("linkpreview"), new LinkPreviewImages(*this));
}

QImage LinkPreviewImages::requestImage(const QString& id, QSize* size, const QSize& requested) {
  // Text that is not a number becomes 0, which no entry has as ids start at 1, so the image is
  // null.
  QImage img = cache_.picture(id.toInt());
  if (!img.isNull() && requested.isValid()) img = img.scaled(requested, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (size) *size = img.size();
  return img;
}

void LinkPreview::classBegin() {
  cache_ = qml::coreParts(this).linkPreviews;
  connect(cache_, &LinkPreviewCache::updated, this, [this](const QString& u) {
    if (u == url_) emit previewChanged();
  });
}

void LinkPreview::setUrl(const QString& u) {
  if (u == url_) return;
  url_ = u;
  cache_->provideImages(qmlEngine(this));
  if (!url_.isEmpty()) cache_->fetch(url_, chatTextOf(this));
  emit urlChanged();
  emit previewChanged();
}

const LinkPreviewCache::Entry* LinkPreview::entry() const { return url_.isEmpty() ? nullptr : cache_->find(url_); }

bool LinkPreview::ready() const {
  const auto* e = entry();
  return e && e->done && e->meta;
}

QString LinkPreview::title() const { return ready() ? entry()->meta->title : QString(); }
QString LinkPreview::host() const { return ready() ? entry()->meta->host : QString(); }

QString LinkPreview::picture() const {
  const auto* e = entry();
  return e && e->picture ? QStringLiteral("image://linkpreview/%1").arg(e->id) : QString();
}

void LinkPreview::open() const {
  if (!url_.isEmpty()) chatTextOf(this).open(QUrl(url_, QUrl::TolerantMode));
}

}  // namespace torvane::app::ui
