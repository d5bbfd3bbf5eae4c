/*
 * Turns a Response into the JSON text that is sent, and recycles the memory of large status
 * replies. response_bytes estimates the size, takes a spare text when the estimate is large, and
 * has write_response open the object, let Emit add the fields of the alternative held, and close
 * it. The second half implements ReplyStock: take moves a spare out to the caller, give offers it
 * back, and prepare_status puts one in ahead of need. One mutex guards both lists of spares, and
 * large allocations are made outside it.
 */
#include "service/src/ipc/response.h"

#include <algorithm>
#include <charconv>

#include "common/huge_pages.h"
#include "common/json_writer.h"

namespace torvane::service {

namespace {

using json::Writer;

// The key is written even when there is no value, so the object has the same keys in each reply.
// An empty string comes out as "" and only an absent one as null.
void opt_text(Writer& w, std::string_view k, const std::optional<std::string>& v) {
  w.key(k);
  if (v)
    w.string(*v);
  else
    w.null();
}

void texts(Writer& w, std::string_view k, const std::vector<std::string>& v) {
  w.key(k).begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

// Writes the key and the array around the rows; `each` must write exactly one complete JSON value
// per call. An empty vector gives [], not null.
template <class T, class F>
void list(Writer& w, std::string_view k, const std::vector<T>& v, F&& each) {
  w.key(k).begin_array();
  for (const auto& e : v) each(e);
  w.end_array();
}

// The largest value, 18446744073709551615, has 20 digits, so 24 bytes suffice and the conversion
// can't fail for lack of room. to_chars adds no terminator, which is why the end is taken from
// r.ptr.
void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// `key` is a ready fragment with its comma, quotes and colon, such as ,"silent_secs": and is
// copied without escaping.
void append_opt_u64(std::string& out, std::string_view key, const std::optional<uint64_t>& v) {
  out += key;
  if (v)
    append_u64(out, *v);
  else
    out += "null";
}

// The peer rows, the bulk of a large status reply, written straight into the text: their keys
// are plain and fixed, only the two labels go through the string writer.
bool append_peer_rows(std::string& out, const std::vector<PeerStatus>& rows) {
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    const PeerStatus& p = rows[i];
    out += i ? ",{\"virtual_id\":" : "{\"virtual_id\":";
    append_u64(out, p.virtual_id);
    out += ",\"state\":";
    // A label that can't be written stops the work in the middle of a row, leaving `out` with
    // broken JSON; the caller must then discard the text.
    if (!json::append_string(out, p.state)) return false;
    append_opt_u64(out, ",\"silent_secs\":", p.silent_secs);
    out += ",\"path\":";
    if (!json::append_string(out, p.path)) return false;
    append_opt_u64(out, ",\"direct_silent_secs\":", p.direct_silent_secs);
    append_opt_u64(out, ",\"relay_silent_secs\":", p.relay_silent_secs);
    const PeerTraffic& t = p.traffic;
    // The first fragment also opens the nested traffic object and the others continue it, so the
    // order of this table is the order on the wire. The "}}" after the loop closes traffic and
    // then the row.
    const std::pair<std::string_view, uint64_t> counters[] = {{",\"traffic\":{\"rx_data\":", t.rx_data},
                                                              {",\"rx_keepalive\":", t.rx_keepalive},
                                                              {",\"rx_hs_init\":", t.rx_hs_init},
                                                              {",\"rx_hs_resp\":", t.rx_hs_resp},
                                                              {",\"rx_other\":", t.rx_other},
                                                              {",\"rx_cookie\":", t.rx_cookie},
                                                              {",\"rx_off_path\":", t.rx_off_path},
                                                              {",\"rx_relay\":", t.rx_relay},
                                                              {",\"tx_data\":", t.tx_data},
                                                              {",\"tx_hs_init\":", t.tx_hs_init}};
    for (const auto& [key, v] : counters) {
      out += key;
      append_u64(out, v);
    }
    out += "}}";
  }
  out += ']';
  return true;
}

// Replies and row lists at least this large are written into memory from the reply stock.
constexpr size_t kStockedBytes = 64 * 1024;

// Room for a reply: a status row is about 300 bytes.
size_t status_reply_hint(size_t peers) { return 512 + 320 * peers; }

// Only a status reply gets an estimate that grows with its content. It reaches kStockedBytes at
// 204 peers (512 + 320 * 204 = 65792, against 65472 for 203); the other replies start from 128
// bytes and grow as they are written.
size_t reply_size_hint(const Response& r) {
  if (const auto* s = std::get_if<Response::Status>(&r.v)) return status_reply_hint(s->peers.size());
  return 128;
}

// Writes only the object, so the caller must have written its key first.
void backup_config(Writer& w, const BackupConfig& c) {
  w.begin_object()
      .field("enabled", c.enabled)
      .field("target_host", c.target_host)
      .field("target_share", c.target_share)
      .field("target_label", c.target_label)
      .field("my_device", c.my_device);
  list(w, "roots", c.roots, [&](const RootConfig& r) {
    w.begin_object().field("id", r.id).field("name", r.name).field("path", r.path);
    texts(w, "excludes", r.excludes);
    w.end_object();
  });
  w.end_object();
}

void connected_peers(Writer& w, const std::vector<TalkConnectedPeer>& v) {
  list(w, "connected", v, [&](const TalkConnectedPeer& p) {
    w.begin_object().field("ip", p.ip).field_u64("secs_ago", p.secs_ago).end_object();
  });
}

void talk_item(Writer& w, const TalkItem& t) {
  w.begin_object().field("id", t.id).field("title", t.title).field("kind", t.kind).field("from", t.from);
  texts(w, "to", t.to);
  w.field("deadline", t.deadline);
  list(w, "reported", t.reported, [&](const TalkReport& r) {
    w.begin_object().field("device", r.device).field("status", r.status).field("verdict", r.verdict).end_object();
  });
  list(w, "thread", t.thread, [&](const TalkThreadEntry& e) {
    w.begin_object()
        .field("author", e.author)
        .field("role", e.role)
        .field("status", e.status)
        .field("text", e.text)
        .field_u64("ts", e.ts)
        .end_object();
  });
  texts(w, "pending", t.pending);
  w.end_object();
}

// Adds fields to an object that write_response has already opened and will close, so no overload
// may open or close the outer one. std::visit needs an overload for each alternative: a new reply
// type without one does not compile.
struct Emit {
  Writer& w;

  void operator()(const Response::Ok&) { w.field("ok", true); }
  void operator()(const Response::Error& r) { w.field("ok", false).field("error", r.error); }
  void operator()(const Response::TunnelStarted& r) { w.field("ok", true).field("address", r.address); }
  // Unlike the other replies, this one carries no "ok" key; "registered" is derived from whether
  // virtual_id is present.
  void operator()(const Response::Status& r) {
    w.field("registered", r.virtual_id.has_value());
    w.key("virtual_id");
    if (r.virtual_id)
      w.u64(*r.virtual_id);
    else
      w.null();
    w.field("tunnel_active", r.tunnel_active);
    opt_text(w, "address", r.address);
    opt_text(w, "error", r.error);
    w.field_u64("service_version", r.service_version).field("exit_gateway_enabled", r.exit_gateway_enabled);
    w.key("vpn_consume_vid");
    if (r.vpn_consume_vid)
      w.u64(*r.vpn_consume_vid);
    else
      w.null();
    w.field("exit_capability_available", r.exit_capability_available);
    // The rows bypass the writer's own calls, so the callback has to append exactly one complete
    // value, here the whole array, after the key.
    w.key("peers").raw([&](std::string& out) { return append_peer_rows(out, r.peers); });
  }
  void operator()(const Response::WgInfo& r) {
    w.field("ok", true).field("wg_public_key", r.wg_public_key);
    texts(w, "candidates", r.candidates);
    w.field_u64("udp_port", r.udp_port)
        .field_u64("reachability_grade", r.reachability_grade)
        .field_u64("relay_443_port", r.relay_443_port)
        .field("relay_443_cert_fp", r.relay_443_cert_fp);
  }
  void operator()(const Response::RestartInfo& r) { w.field("ok", true).field("restart_required", r.restart_required); }
  void operator()(const Response::BackupStatus& r) {
    w.field("ok", true)
        .field("phase", r.phase)
        .field_u64("watching", r.watching)
        .field_u64("roots", r.roots)
        .field_u64("indexed", r.indexed)
        .field_u64("pending", r.pending)
        .field_i64("last_upload_ms", r.last_upload_ms)
        .field("last_error", r.last_error)
        .field("current", r.current)
        .field_u64("uploaded", r.uploaded);
    list(w, "root_states", r.root_states, [&](const BackupRootState& s) {
      w.begin_object()
          .field("id", s.id)
          .field("name", s.name)
          .field("state", s.state)
          .field("detail", s.detail)
          .end_object();
    });
    w.key("config");
    backup_config(w, r.config);
  }
  void operator()(const Response::BackupIndex& r) {
    // Counts the rows in this reply: three rows give a total of 3, whatever limit the query had.
    w.field("ok", true).field_u64("total", r.rows.size());
    list(w, "rows", r.rows, [&](const BackupIndexRow& row) {
      w.begin_object()
          .field("root", row.root)
          .field("path", row.path)
          .field_u64("size", row.size)
          .field_i64("uploaded_ms", row.uploaded_ms)
          .field("dest", row.dest)
          .field("source_exists", row.source_exists)
          .end_object();
    });
  }
  void operator()(const Response::TalkStatusReply& r) {
    w.field("ok", true).field("device", r.device).field("role", r.role).field("project", r.project);
    list(w, "jobs", r.jobs, [&](const TalkItem& t) { talk_item(w, t); });
    list(w, "history", r.history, [&](const TalkItem& t) { talk_item(w, t); });
    w.field_u64("archived", r.archived);
    connected_peers(w, r.connected);
  }
  void operator()(const Response::JobCreated& r) { w.field("ok", true).field("job", r.job); }
  void operator()(const Response::ShareListReply& r) {
    w.field("ok", true);
    list(w, "shares", r.shares, [&](const ShareFolder& s) {
      w.begin_object().field("path", s.path).field("origin", s.origin);
      texts(w, "peers", s.peers);
      w.field("listen", s.listen).field_u64("files", s.files);
      list(w, "connected", s.connected, [&](const talk::ShareConnectedPeer& p) {
        w.begin_object().field("ip", p.ip).field_u64("secs_ago", p.secs_ago).end_object();
      });
      w.field("owner", s.owner).field("received", s.received).field("name", s.name).field("online", s.online);
      w.end_object();
    });
  }
  void operator()(const Response::PendingJob& r) {
    w.field("ok", true).field("job", r.job).field("job_dir", r.job_dir).field("command", r.command);
  }
};

}  // namespace

// Appends without clearing, so `out` must be empty on entry if it is to hold this reply alone.
bool write_response(const Response& r, std::string& out) {
  Writer w(out);
  w.begin_object();
  std::visit(Emit{w}, r.v);
  w.end_object();
  return w.ok();
}

std::string response_bytes(const Response& r) {
  const size_t hint = reply_size_hint(r);
  std::string out = hint >= kStockedBytes ? reply_stock().take_text() : std::string();
  // Reached when the stock was empty, when its largest spare is too small, and for small replies,
  // whose new string has less room than the hint. Reserving before writing spares repeated growth
  // and copying.
  if (out.capacity() < hint) {
    out.reserve(hint);
    advise_huge_pages(out.data(), out.capacity());
  }
  // The half-written text is dropped here and its memory does not go back to the stock.
  if (!write_response(r, out)) return std::string(kSerializeFailureReply);
  return out;
}

namespace {

template <class Buffer>
Buffer take_spare(std::mutex& mu, std::vector<Buffer>& spares) {
  std::lock_guard<std::mutex> lk(mu);
  // An empty stock is no error: the caller gets a buffer without reserved memory and has to check
  // its capacity, as response_bytes does.
  if (spares.empty()) return Buffer();
  // The largest: a smaller one given back after the stock was made ready for a grown table
  // would grow again in the reply.
  auto it = std::max_element(spares.begin(), spares.end(),
                             [](const Buffer& a, const Buffer& b) { return a.capacity() < b.capacity(); });
  Buffer b = std::move(*it);
  spares.erase(it);
  return b;
}

template <class Buffer>
void keep_spare(std::mutex& mu, std::vector<Buffer>& spares, Buffer b, size_t bytes_each) {
  const size_t capacity = b.capacity() * bytes_each;
  // Sizes are compared in bytes, and before clear(), which would make every buffer look unused.
  // For example, a 1 MiB text filled with 200 KiB is let go, since a quarter is 256 KiB; with 300
  // KiB it is kept.
  if (capacity < kStockedBytes || b.size() * bytes_each < capacity / 4) return;
  b.clear();
  std::lock_guard<std::mutex> lk(mu);
  // With two spares already there, `b` stays where it is and is freed on return, after the lock is
  // released, because a parameter outlives the function's locals.
  if (spares.size() < 2) spares.push_back(std::move(b));
}

// A spare of at least `n` in the stock: one that large, or a fresh one made outside the stock's
// lock that takes the place of the smaller ones.
template <class Buffer>
void stock_fresh(std::mutex& mu, std::vector<Buffer>& spares, size_t n) {
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const Buffer& b : spares)
      if (b.capacity() >= n) return;
  }
  Buffer fresh;
  reserve_touched(fresh, n);
  // Must be declared before the lock guard: locals are destroyed in reverse order, so the mutex is
  // released first and freeing the old buffers holds up nobody.
  std::vector<Buffer> smaller;  // let go after the lock
  std::lock_guard<std::mutex> lk(mu);
  // Takes out whatever is in the stock by now, including a buffer given back between the two
  // locks, so the fresh one is then the only spare.
  smaller.swap(spares);
  spares.push_back(std::move(fresh));
}

}  // namespace

void ReplyStock::prepare_status(size_t peers) {
  const size_t text = status_reply_hint(peers);
  // Below 204 peers the reply would not draw on the stock, so nothing is prepared.
  if (text < kStockedBytes) return;
  // The size is in elements of each buffer: rows here, bytes for the text. For 10000 peers that is
  // 10000 rows and 3200512 bytes.
  stock_fresh(mu_, rows_, peers);
  stock_fresh(mu_, texts_, text);
}

std::string ReplyStock::take_text() { return take_spare(mu_, texts_); }
void ReplyStock::give_text(std::string text) { keep_spare(mu_, texts_, std::move(text), 1); }
std::vector<PeerStatus> ReplyStock::take_rows() { return take_spare(mu_, rows_); }
void ReplyStock::give_rows(std::vector<PeerStatus> rows) {
  keep_spare(mu_, rows_, std::move(rows), sizeof(PeerStatus));
}

// Built on the first call; C++ makes that initialization happen once even when several threads
// arrive together.
ReplyStock& reply_stock() {
  static ReplyStock stock;
  return stock;
}

}  // namespace torvane::service
