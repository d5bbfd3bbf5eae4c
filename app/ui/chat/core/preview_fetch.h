#pragma once
// Fetching link previews from addresses other people wrote: http and https only, never to this
// device's own networks (every address a name resolves to is checked, at the first connection
// and at each redirect), within one overall deadline. HTTP/1.1 is parsed with Boost.Beast over a
// Qt socket that connects to the checked address; TLS is verified for the host name.
#include <QByteArray>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/host/address_guard.h"
#include "app/ui/chat/core/link_meta.h"

namespace torvane::app::ui {

using Subnet = chat::Subnet;
using AddressGuard = chat::AddressGuard;

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // Every address of `host`; empty when it has none or the deadline came first.
  virtual QCoro::Task<QList<QHostAddress>> resolve(QString host, QDeadlineTimer deadline) = 0;
};

// The system's resolver; an address literal resolves to itself.
class SystemResolver : public HostResolver {
 public:
  QCoro::Task<QList<QHostAddress>> resolve(QString host, QDeadlineTimer deadline) override;
};

class PreviewFetcher {
 public:
  virtual ~PreviewFetcher() = default;
  // The body of a 200 answer (its first maxBody bytes), or none.
  virtual QCoro::Task<std::optional<QByteArray>> get(QUrl url, QDeadlineTimer deadline) = 0;
};

struct PreviewHttpOptions {
  int connectMs = 5000;
  int headMs = 6000;
  qsizetype maxBody = 131072;
  int maxRedirects = 3;
  QByteArray userAgent = "Mozilla/5.0 (torvane pelsune link preview)";
  // CA certificates and the like; the system's by default.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Overrides of the default ports (tests serve on ports of their own).
  quint16 httpPort = 80;
  quint16 httpsPort = 443;
};

class GuardedHttpFetcher : public PreviewFetcher {
 public:
  GuardedHttpFetcher(std::shared_ptr<HostResolver> resolver, AddressGuard guard, PreviewHttpOptions options = {});
  QCoro::Task<std::optional<QByteArray>> get(QUrl url, QDeadlineTimer deadline) override;
  const PreviewHttpOptions& options() const { return options_; }

 private:
  std::shared_ptr<HostResolver> resolver_;
  AddressGuard guard_;
  PreviewHttpOptions options_;
};

inline constexpr int kPreviewDeadlineMs = 10000;

// A card's metadata: the page, or a video link's oEmbed record; none on any failure. The whole
// lookup ends by `deadlineMs`.
QCoro::Task<std::optional<LinkMeta>> loadLinkMeta(QString address, PreviewFetcher& fetcher, VideoSiteHosts hosts,
                                                  int deadlineMs = kPreviewDeadlineMs);

// True for http and https in any letter case.
bool isWebScheme(const QUrl& url);

}  // namespace torvane::app::ui
