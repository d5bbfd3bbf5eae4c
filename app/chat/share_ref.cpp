/*
 * Converts between reference text, its parsed parts and local paths under this device's shares.
 * parse() decodes each piece before testing it, since an escape can hide a slash or dots, and
 * encodedPath() does the reverse for both uri() and httpUrl(). shareRefForLocalPath() and
 * localPathForShareRef() search the same share list in opposite directions, and both pass over
 * received shares and those without a path.
 */
#include "app/chat/share_ref.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <cstring>

#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

// Escapes "/" too, so callers encode piece by piece and join with literal slashes.
QString encodeComponent(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s, "!'()*")); }

// Strict percent-decoding into UTF-8; none for a broken escape or invalid UTF-8.
std::optional<QString> decodeComponent(const QString& s) {
  QByteArray out;
  const QByteArray in = s.toUtf8();
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two bytes must follow the "%". In "ab%4" the sign is at index 2 and 2 + 2 reaches the size
    // of 4, so the text is rejected.
    if (i + 2 >= in.size()) return std::nullopt;
    bool ok = false;
    const int v = in.mid(i + 1, 2).toInt(&ok, 16);
    if (!ok) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  // All bytes are decoded together, so a character spread over several escapes comes out whole:
  // "%C3%A9" gives one letter. Stateless makes a sequence cut off at the end an error instead of
  // input still awaited.
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = dec.decode(out);
  if (dec.hasError()) return std::nullopt;
  return text;
}

// Text that does not decode is taken literally, so a name such as "100%" survives unescaped.
QString decodeOrRaw(const QString& s) { return decodeComponent(s).value_or(s); }

// A decoded piece that could leave its folder once joined into a path.
bool unsafeSegment(const QString& seg) {
  if (seg.contains(QLatin1Char('\\')) || seg.contains(QChar(0))) return true;
  // A decoded segment may itself hold slashes, so each part is tested: "a/b" passes, "a/../b" and
  // "a//b" do not. An empty text passes, which is why callers test for emptiness themselves.
  const QStringList pieces = seg.split(QLatin1Char('/'));
  for (const QString& p : pieces) {
    if (p == QLatin1String(".") || p == QLatin1String("..")) return true;
    // An absolute piece ("/etc" decoded from "%2Fetc") or a drive ("C:").
    if (p.isEmpty() && pieces.size() > 1) return true;
    if (p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].isLetter()) return true;
  }
  return false;
}

QString trimTrailingSlashes(QString s) {
  while (s.size() > 1 && s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

// The added slash keeps "/data/docs2/x" out of "/data/docs". The root "/" already ends in one and
// would otherwise become "//", which matches no ordinary path.
bool inside(const QString& path, const QString& root) {
  const QString r = trimTrailingSlashes(root);
  return path == r || path.startsWith(r == QLatin1String("/") ? r : r + QLatin1Char('/'));
}

}  // namespace

bool ShareRef::isRef(const QString& text) { return text.startsWith(QLatin1String(kScheme)); }

std::optional<ShareRef> ShareRef::parse(const QString& text) {
  if (!isRef(text)) return std::nullopt;
  const QStringList parts = text.mid(static_cast<qsizetype>(strlen(kScheme))).split(QLatin1Char('/'));
  if (parts.size() < 3) return std::nullopt;
  bool ok = false;
  const qlonglong vid = parts[0].toLongLong(&ok);
  if (!ok || vid == 0) return std::nullopt;
  ShareRef r;
  r.vid = vid;
  r.share = decodeOrRaw(parts[1]);
  // A share is a single name, so a slash decoded from "%2F" is refused here, though a path segment
  // may hold one.
  if (r.share.isEmpty() || unsafeSegment(r.share) || r.share.contains(QLatin1Char('/'))) return std::nullopt;
  QStringList segs;
  for (qsizetype i = 2; i < parts.size(); ++i) {
    // Doubled and trailing slashes vanish, so "x//y/" is read as "x/y". If nothing but slashes
    // follows the share, the path ends up empty and is refused below.
    if (parts[i].isEmpty()) continue;
    const QString seg = decodeOrRaw(parts[i]);
    if (unsafeSegment(seg)) return std::nullopt;
    segs << seg;
  }
  r.path = segs.join(QLatin1Char('/'));
  if (r.path.isEmpty()) return std::nullopt;
  return r;
}

QString ShareRef::encodedPath() const {
  QStringList out{encodeComponent(share)};
  // Splitting first keeps the folder slashes literal. A path parsed from "a%2Fb" is therefore
  // written back as "a/b".
  for (const QString& seg : path.split(QLatin1Char('/'))) out << encodeComponent(seg);
  return out.join(QLatin1Char('/'));
}

QString ShareRef::uri() const {
  return QLatin1String(kScheme) + QString::number(vid) + QLatin1Char('/') + encodedPath();
}

QString ShareRef::name() const { return path.section(QLatin1Char('/'), -1); }

QString ShareRef::httpUrl() const {
  return QStringLiteral("http://") + hostAuthority(ulaForVid(static_cast<uint64_t>(vid))) + QLatin1Char('/') +
         encodedPath();
}

std::optional<ShareRef> shareRefForLocalPath(const std::vector<ShareFolder>& shares, int64_t ownVid,
                                             const QString& path) {
  if (ownVid == 0 || ShareRef::isRef(path)) return std::nullopt;
  // "\\" is a character of a name here: a path holding one is no share reference (whose
  // pieces are split at "/" alone).
  const QString& p = path;
  // List order decides between nested shares: the first one that accepts the path wins, and a
  // refusal below only moves on to the next.
  for (const ShareFolder& s : shares) {
    if (s.received || s.path.isEmpty()) continue;
    QString root = trimTrailingSlashes(s.path);
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    if (!p.startsWith(root)) continue;
    const QString rel = p.mid(root.size());
    const QStringList segs = rel.split(QLatin1Char('/'));
    // The ".." test looks at the whole text, so a name like "v1..2.txt" gets no reference either.
    if (rel.isEmpty() || rel.contains(QLatin1String("..")) || rel.contains(QLatin1Char('\\')) ||
        std::any_of(segs.begin(), segs.end(), [](const QString& x) { return x.isEmpty(); }))
      continue;
    return ShareRef{ownVid, s.name(), rel};
  }
  return std::nullopt;
}

std::optional<QString> localPathForShareRef(const std::vector<ShareFolder>& shares, int64_t ownVid,
                                            const ShareRef& ref) {
  if (ref.vid != ownVid || ownVid == 0) return std::nullopt;
  if (ref.path.isEmpty() || unsafeSegment(ref.path)) return std::nullopt;
  for (const ShareFolder& s : shares) {
    // The first share with this name decides; once it is found, a failed check ends the search.
    if (s.received || s.path.isEmpty() || s.name() != ref.share) continue;
    const QString root = QDir::cleanPath(s.path);
    const QString full = QDir::cleanPath(root + QLatin1Char('/') + ref.path);
    if (full == root || !inside(full, root)) return std::nullopt;
    // A link inside the share must not lead out of it.
    const QFileInfo fi(full);
    // The test above compares text only, so an existing file is compared again with links
    // resolved. A path that does not exist has no canonical form and skips this. The returned path
    // is the one named, not the link's target.
    if (fi.exists()) {
      const QString canonRoot = QFileInfo(root).canonicalFilePath();
      const QString canon = fi.canonicalFilePath();
      if (canonRoot.isEmpty() || canon.isEmpty() || !inside(canon, canonRoot)) return std::nullopt;
    }
    return full;
  }
  return std::nullopt;
}

}  // namespace torvane::app::chat
