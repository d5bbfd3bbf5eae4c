#pragma once
// HTTP/1.1 on the UI loop for the chat host port: one request per connection, parsed and
// serialized with Boost.Beast and carried over Qt sockets (server side and client side).
#include <QByteArray>
#include <QCoroTask>
#include <coroutine>
#include <QHostAddress>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrlQuery>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTcpSocket;

namespace torvane::app::chat {

// Waits for the next emission of `signal`, resumed from the event loop; emissions that come
// before the wake-up are one (unlike qCoro's signal wait, which takes each as its own wake-up).
template <class T, class Signal>
auto nextEmission(T* obj, Signal signal) {
  struct Awaiter {
    T* obj;
    Signal signal;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      QObject::connect(
          obj, signal, obj, [h](auto&&...) { h.resume(); },
          static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    void await_resume() const noexcept {}
  };
  return Awaiter{obj, signal};
}

class HostConnection;

// A reply written while it is made: the head once, then the body in chunks (chunked coding).
// `finished` fires once: when the reply ended (no error) or the peer went away first.
class HostStream : public QObject {
  Q_OBJECT
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Sends the head; false when the peer is gone. Content-Length and Transfer-Encoding are the stream's:
  // chunks without `length`, else exactly `length` raw bytes.
  bool begin(int status, const Headers& headers, std::optional<qint64> length = std::nullopt);
  // One body chunk; false when the peer is gone.
  bool write(const QByteArray& bytes);
  // Sends `length` bytes of the open file `fd` from `offset` after what the stream holds,
  // handed from the system's file cache to the socket a write window at a time (nothing passes
  // through this process); false when the peer went away or stalled, or the file ran short.
  // For a stream begun with a length.
  QCoro::Task<bool> sendFile(int fd, qint64 offset, qint64 length);
  // The last chunk; the connection closes once it is out.
  void end();
  // Drops the connection: a reply cut off midway is not taken for a whole one.
  void abort();
  bool started() const { return started_; }
  bool ended() const { return ended_; }
  bool open() const;
  // Reply bytes the peer has not taken yet.
  qint64 backlog() const;
  // The backlog reached the connection's write window: more waits for `drained`.
  bool windowFull() const;

 signals:
  void finished(std::optional<QString> error);
  // The backlog fell under the connection's window, or the peer left.
  void drained();

 private:
  friend class HostConnection;
  void peerGone(std::optional<QString> error);
  QPointer<QTcpSocket> socket_;
  std::weak_ptr<HostConnection> conn_;
  bool started_ = false;
  bool ended_ = false;
  bool fired_ = false;
  bool sized_ = false;
};

// The body of a request that its route takes as it arrives (uploads). The connection reads no
// further ahead than `kBodyAhead` bytes, so a slow route slows the sender down.
class HostBody : public QObject {
  Q_OBJECT
 public:
  // The announced Content-Length; none for a chunked body.
  std::optional<uint64_t> length() const { return length_; }
  // The next piece, or an empty array once the body is complete. Throws HostBodyError when it
  // broke off: the sender went away, stalled past the idle limit, or sent a bad coding.
  QCoro::Task<QByteArray> next();
  // Reads and drops the rest; false when it broke off or went past `limit` bytes.
  QCoro::Task<bool> drain(qint64 limit);
  bool complete() const { return done_ && queued_.isEmpty(); }
  qint64 received() const { return received_; }

 signals:
  void changed();

 private:
  friend class HostConnection;
  void push(const char* data, size_t n);
  // Reads up to `max` bytes from `from` straight onto the queue; how many came.
  qint64 readFrom(QIODevice* from, qint64 max);
  // An empty queue with room for a read-ahead, in the last piece's memory once the route let it go.
  void makeRoom();
  void finish(std::optional<QString> error);
  std::optional<uint64_t> length_;
  QByteArray queued_;
  QByteArray spare_;  // the piece handed out last
  qint64 received_ = 0;
  bool done_ = false;
  bool continueAsked_ = false;
  std::optional<QString> error_;
  std::weak_ptr<HostConnection> conn_;
};

class HostBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr qint64 kBodyAhead = 1024 * 1024;
// What a streamed body must bring within each idle period to count as progress.
constexpr qint64 kMinBodyProgress = 16 * 1024;

// One request as a route sees it; the body is bounded (kMaxRequestBody), read as it arrives.
struct HostRequest {
  QString method;
  QString path;
  QUrlQuery query;
  std::map<std::string, std::string> headers;                   // names lower-case; the first of repeated ones
  std::set<std::string> repeated;                               // names that came more than once
  std::vector<std::pair<std::string, std::string>> rawHeaders;  // as sent: names, values, order
  QString rawTarget;                                            // the request target as sent
  std::shared_ptr<HostStream> stream;                           // for routes that stream
  QByteArray body;                                              // whole bodies
  std::shared_ptr<HostBody> bodyStream;                         // set instead for streamed bodies
  QHostAddress peer;
  QHostAddress local;
  QString header(const char* name) const;
};

struct HostReply {
  int status = 200;
  QByteArray contentType = "text/plain; charset=utf-8";
  QByteArray body;
  // A body shared with other replies (a large thread's JSON); used instead of `body` when set.
  std::shared_ptr<const QByteArray> shared;
  QByteArray contentEncoding;  // "gzip" when the body is compressed
  bool streamed = false;       // the route wrote its reply through the request's stream
  static HostReply streamedReply();
  static HostReply json(const std::string& text, int status = 200);
  static HostReply json(std::shared_ptr<const QByteArray> text);
  static HostReply gzipJson(std::shared_ptr<const QByteArray> gz);
  static HostReply text(int status, const QString& text);
  static HostReply jsonError(int status, const QString& error);
  static HostReply notFound();
};

constexpr size_t kMaxRequestBody = 8 * 1024 * 1024;

// How a request's body is read, decided once its head is in.
struct BodyPlan {
  bool stream = false;               // handed to the route as it arrives (HostRequest::bodyStream)
  uint64_t limit = kMaxRequestBody;  // whole bodies: more is refused with 413
};

// Time limits and buffer bounds of one served connection.
struct HostLimits {
  int requestArrivalMs = 30000;     // the whole request must be in by then, else 408 (streamed: the head)
  int bodyIdleMs = 30000;           // a streamed body that gets no byte for this long is cut off
  int writeIdleMs = 30000;          // a peer that takes none of the reply for this long is dropped
  qint64 writeWindow = 256 * 1024;  // reply bytes handed to the socket ahead of the peer
  qint64 readBuffer = 1024 * 1024;  // what the socket reads ahead of the parser
  // The body plan by method, path and peer; none: every body whole, within kMaxRequestBody.
  std::function<BodyPlan(const QString& method, const QString& path, const QHostAddress& peer)> bodyPlan;
};

// Serves one accepted socket: reads the request, runs `handler`, writes its reply and closes.
// The connection object keeps itself alive until the reply is out or the peer went away.
class HostConnection : public std::enable_shared_from_this<HostConnection> {
 public:
  using Handler = std::function<QCoro::Task<HostReply>(HostRequest)>;
  static std::shared_ptr<HostConnection> serve(QTcpSocket* socket, Handler handler, HostLimits limits = {});
  ~HostConnection();
  // Closes the socket at once; a reply still being made goes nowhere.
  void abort();
  // While a hold lives, a connection of this thread whose whole reply the system took at once is
  // closed only after the last hold goes (its peer has the answer already): answers sent together
  // go out before the closes that follow them.
  static std::shared_ptr<const void> holdCloses();
  // Closes a connection whose whole reply is out (held closes, once let go).
  void closeSent();

 private:
  explicit HostConnection(QTcpSocket* socket, Handler handler, HostLimits limits);
  void onReadable();
  void onBytesWritten();
  // The peer closed: a body still coming in ends with what arrived, a streamed reply hears of it.
  void onDisconnected();
  // The pieces of a request: a streamed body's bytes, else the head and a whole body.
  void readStreamedBody();
  void readRequest();
  // The head is in: refused, or its body planned; true when nothing more is left to do here
  // (refused, streamed to the route, or the rest read again).
  bool takeHead(bool& tooBig);
  // Sets the body plan from the head; true when the announced length is over its limit.
  bool planBody();
  void startBodyStream();
  // A whole request read so far: refused, answered or handed to the route once complete.
  void endRequest(bool fed, bool tooBig);
  // Hands the parsed head to the route (streamed bodies: before the body).
  void dispatch();
  // A streamed body's reader took bytes: read on.
  void bodyPulled();
  // Up to `max` bytes of a body of known length, from what came with the head and then the socket.
  void takeRaw(qint64 max);
  // A refusal of the head itself (repeated Host, a transfer coding other than chunked).
  std::optional<HostReply> headRefusal();
  QCoro::Task<void> respond(HostRequest req);
  void writeReply(const HostReply& reply);
  // Sends the whole reply at once when the system takes it; then closes (or, while closes are
  // held, once they are let go).
  bool sendWhole();
  friend class HostStream;
  friend class HostBody;
  // Hands the socket what the window allows; closes once all of it is out.
  void pump();
  // While the route works on a whole request the socket is left out of the loop's polling (a
  // crowd of held watches made every pass poll each of them); a check each second sees whether
  // the peer left or sent more, and the socket's own reading takes over then.
  void pauseReading();
  void resumeReading();
  void checkPeer();
  struct Parse;
  QTcpSocket* socket_;
  Handler handler_;
  HostLimits limits_;
  std::unique_ptr<Parse> parse_;
  std::shared_ptr<HostConnection> self_;
  bool started_ = false;
  bool headChecked_ = false;
  bool replying_ = false;  // the reply is going out: what the peer sends now is dropped
  QByteArray head_;
  std::shared_ptr<const QByteArray> body_;
  qint64 sent_ = 0;  // of head_ + body_
  QTimer writeIdle_;
  std::shared_ptr<HostStream> stream_;
  BodyPlan plan_;
  std::shared_ptr<HostBody> body_stream_;
  QByteArray wholeBody_;
  QTimer bodyIdle_;
  qint64 progressMark_ = 0;        // body bytes in when the idle limit last restarted
  std::optional<qint64> rawLeft_;  // a body of known length: what is still to come, read without the parser
  bool heldBack_ = false;          // reading waits for the route to take what is queued
  QPointer<QSocketNotifier> pausedRead_;
  QTimer peerCheck_;
};

// The host answered with another status than 200.
class RemoteHttpException : public std::runtime_error {
 public:
  RemoteHttpException(int status, QString body);
  int statusCode;
  QString body;
};

// A call that never got its reply head (refused, unreachable, timed out, broken).
class HostCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpCallResult {
  int status = 0;
  QByteArray body;
  qsizetype wireBytes = 0;  // the body as it came (compressed or not)
};

struct HttpAbort;

struct HttpCall {
  QString method = QStringLiteral("GET");
  QString host;  // address literal
  quint16 port = 9820;
  QString target;  // path with query
  std::optional<QByteArray> jsonBody;
  int connectTimeoutMs = 8000;
  // From the connect to the reply's last byte; a streamed reply (`onBody`) instead must bring a
  // piece at least this often, and a sink's pieces follow `bodyGapMs`.
  int replyTimeoutMs = 360000;
  // A whole body: the most bytes it may hold, as it came and once inflated (none: 256 MB).
  std::optional<qint64> bodyLimit;
  std::map<std::string, std::string> headers;
  QHostAddress source;  // bind address; null: the system's choice
  // Called once the reply head is in (before the body is read).
  std::function<void(int status)> onHead;
  // Called with the reply's Content-Length once the head is in, when it names one.
  std::function<void(qint64 length)> onLength;
  // Asks for a gzip body and inflates it.
  bool acceptGzip = true;
  // A streamed request body of `bodyLength` bytes: `bodySource` (max bytes) gives the next piece,
  // and may throw to end the call. Sent with `bodyType`.
  std::function<QByteArray(qint64 max)> bodySource;
  qint64 bodyLength = 0;
  QByteArray bodyType = "application/octet-stream";
  // The reply body piece by piece instead of whole (no size bound); may throw to end the call.
  std::function<void(const char* data, size_t n)> bodySink;
  // With a sink: the longest pause between reply pieces once the head is in (0: replyTimeoutMs).
  int bodyGapMs = 0;
  // Lets a caller break the call off (the socket is dropped; the call fails).
  std::shared_ptr<HttpAbort> abort;
  // A streamed body: each new piece as it arrives (the result's body still holds all of it).
  std::function<void(const QByteArray& piece)> onBody;
  // Called at the start with a function that closes the connection at once (the call then
  // fails, unless its reply was complete).
  std::function<void(std::function<void()> abort)> onStart;
};

// The break-off handle of one call.
struct HttpAbort {
  std::function<void()> now;
  bool requested = false;
  void operator()() {
    requested = true;
    if (now) now();
  }
};

// gzip of `bytes` (level 1: fast, for replies made while a turn streams).
QByteArray gzipBytes(const QByteArray& bytes, int level = 1);
// The inflated gzip member; none when it is not a well-formed gzip text or exceeds `limit`.
std::optional<QByteArray> gunzipBytes(const QByteArray& bytes, qsizetype limit);

// Whether two secrets are equal, in a time that depends only on their length.
bool constantTimeEqual(const QByteArray& a, const QByteArray& b);

// One request on a short-lived connection. Throws HostCallError before the head arrives (and
// after it, when a streamed body breaks); what a body source or sink throws is passed on.
QCoro::Task<HttpCallResult> httpCall(HttpCall call);

}  // namespace torvane::app::chat
