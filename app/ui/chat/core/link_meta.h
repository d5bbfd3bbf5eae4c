#pragma once
// What a link preview shows, read from a fetched page or a video site's oEmbed record.
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

namespace torvane::app::ui {

struct LinkMeta {
  QString title;  // never empty
  QString image;  // an absolute address, or empty
  QString host;
  bool operator==(const LinkMeta&) const = default;
};

// The video site's host names (settings; these are the defaults).
struct VideoSiteHosts {
  QString shortHost = QStringLiteral("youtu.be");
  QString mainDomain = QStringLiteral("youtube.com");
  QString oembed = QStringLiteral("https://www.youtube.com/oembed");
  QString thumbnails = QStringLiteral("https://i.ytimg.com");
};

// The content of the first <meta property|name="prop" ... content="..."> tag of a page.
std::optional<QString> metaContent(const QString& body, const QString& property);
QString decodeEntities(QString text);
// The video id of a watch, short, shorts, embed or live link.
std::optional<QString> youtubeId(const QUrl& url, const VideoSiteHosts& hosts);
QUrl oembedUrl(const QString& cardUrl, const VideoSiteHosts& hosts);
QString thumbnailUrl(const QString& id, const VideoSiteHosts& hosts);

// The title, picture and host of a fetched page; none without a usable title.
std::optional<LinkMeta> metaFromPage(const QUrl& page, const QString& body);
// The card of a video link from its oEmbed body (none when that fetch failed).
std::optional<LinkMeta> metaFromOembed(const QString& cardUrl, const std::optional<QByteArray>& body, const QString& id,
                                       const VideoSiteHosts& hosts);

}  // namespace torvane::app::ui
