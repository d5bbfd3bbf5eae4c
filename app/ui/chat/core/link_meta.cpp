/*
 * Builds a link preview's data by one of two routes. An ordinary page has its title and picture
 * read out of the HTML with patterns; a video link is reduced to its id, and its card combines the
 * oEmbed record's title with a thumbnail address made from that id. Nothing is fetched here: a
 * caller passes the bodies in, and an empty optional means there is no card.
 */
#include "app/ui/chat/core/link_meta.h"

#include <QRegularExpression>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

namespace torvane::app::ui {

// Finds the tag by its property first and then searches that whole tag, so `content` may stand
// before or after the property. The first matching tag decides: if it has no content, later ones
// aren't tried.
std::optional<QString> metaContent(const QString& body, const QString& property) {
  const QRegularExpression tag(QStringLiteral("<meta[^>]+(?:property|name)=[\"']") +
                                   QRegularExpression::escape(property) + QStringLiteral("[\"'][^>]*>"),
                               QRegularExpression::CaseInsensitiveOption);
  const auto m = tag.match(body);
  if (!m.hasMatch()) return std::nullopt;
  static const QRegularExpression content(QStringLiteral("content=[\"']([^\"']*)[\"']"),
                                          QRegularExpression::CaseInsensitiveOption);
  const auto c = content.match(m.captured(0));
  if (!c.hasMatch()) return std::nullopt;
  return c.captured(1);
}

QString decodeEntities(QString t) {
  t.replace(QLatin1String("&amp;"), QLatin1String("&"));
  t.replace(QLatin1String("&lt;"), QLatin1String("<"));
  t.replace(QLatin1String("&gt;"), QLatin1String(">"));
  t.replace(QLatin1String("&quot;"), QLatin1String("\""));
  t.replace(QLatin1String("&#39;"), QLatin1String("'"));
  t.replace(QLatin1String("&#x27;"), QLatin1String("'"));
  t.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
  return t;
}

std::optional<QString> youtubeId(const QUrl& url, const VideoSiteHosts& hosts) {
  const QString host = url.host().toLower();
  const QStringList segs = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  std::optional<QString> cand;
  if (host == hosts.shortHost) {
    if (!segs.isEmpty()) cand = segs.first();
  } else if (host.endsWith(hosts.mainDomain)) {
    if (url.path() == QLatin1String("/watch")) {
      const QUrlQuery q(url);
      if (q.hasQueryItem(QStringLiteral("v"))) cand = q.queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded);
    } else if (segs.size() >= 2 && (segs[0] == QLatin1String("shorts") || segs[0] == QLatin1String("embed") ||
                                    segs[0] == QLatin1String("live"))) {
      cand = segs[1];
    }
  }
  static const QRegularExpression idRe(QStringLiteral("^[A-Za-z0-9_-]{6,}$"));
  // thumbnailUrl puts the id into a path unescaped; this pattern admits only characters that need
  // no escaping there, and at least six of them.
  if (!cand || !idRe.match(*cand).hasMatch()) return std::nullopt;
  return cand;
}

QUrl oembedUrl(const QString& cardUrl, const VideoSiteHosts& hosts) {
  // The card's address is encoded whole, so its own "?t=5" travels as "%3Ft%3D5" and doesn't
  // become a parameter of the oEmbed request.
  return QUrl(hosts.oembed + QStringLiteral("?format=json&url=") +
                  QString::fromLatin1(QUrl::toPercentEncoding(cardUrl, "-_.!~*'()")),
              QUrl::StrictMode);
}

QString thumbnailUrl(const QString& id, const VideoSiteHosts& hosts) {
  return hosts.thumbnails + QStringLiteral("/vi/") + id + QStringLiteral("/mqdefault.jpg");
}

std::optional<LinkMeta> metaFromPage(const QUrl& page, const QString& body) {
  std::optional<QString> title = metaContent(body, QStringLiteral("og:title"));
  // The title element is read only when the og:title content is absent; a blank og:title ends in
  // no card.
  if (!title) {
    static const QRegularExpression titleRe(QStringLiteral("<title[^>]*>([\\s\\S]*?)</title>"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto m = titleRe.match(body);
    if (m.hasMatch()) title = m.captured(1);
  }
  if (!title || title->trimmed().isEmpty()) return std::nullopt;
  static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  QString clean = decodeEntities(*title);
  clean.replace(blanks, QStringLiteral(" "));
  clean = clean.trimmed();
  // Checked again because a title of just "&nbsp;" passes the first test and turns blank once
  // decoded.
  if (clean.isEmpty()) return std::nullopt;
  LinkMeta meta{clean, {}, page.host()};
  const auto image = metaContent(body, QStringLiteral("og:image"));
  if (image && !image->trimmed().isEmpty()) {
    // A relative picture address is resolved against the page. An invalid one leaves the image
    // empty and the card still stands.
    const QUrl resolved = page.resolved(QUrl(decodeEntities(image->trimmed())));
    if (resolved.isValid()) meta.image = resolved.toString(QUrl::FullyEncoded);
  }
  return meta;
}

std::optional<LinkMeta> metaFromOembed(const QString& cardUrl, const std::optional<QByteArray>& body, const QString& id,
                                       const VideoSiteHosts& hosts) {
  // The link itself is the fallback title, kept when there is no body or its title is missing or
  // null.
  QString title = cardUrl;
  if (body) {
    // The final false makes bad JSON come back as a discarded value instead of throwing.
    const auto j = nlohmann::json::parse(body->constData(), body->constData() + body->size(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto it = j.find("title");
    if (it != j.end() && !it->is_null()) {
      // A title of another type rejects the record, since get<std::string>() would throw on it.
      if (!it->is_string()) return std::nullopt;
      title = QString::fromStdString(it->get<std::string>());
    }
  }
  // The title is shown as is; an empty one would make an empty card.
  if (title.trimmed().isEmpty()) title = cardUrl;
  return LinkMeta{title, thumbnailUrl(id, hosts), QUrl(cardUrl).host()};
}

}  // namespace torvane::app::ui
