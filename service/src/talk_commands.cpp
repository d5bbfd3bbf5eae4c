// The nine talk commands of the IPC: thin handlers over the talk host's project, the job store
// and the daemon control.

#include "common/text_util.h"
#include "service/src/ipc/subsystems.h"
#include "service/src/talk_host.h"
#include "talk/src/job_answers.h"
#include "talk/src/job_documents.h"
#include "talk/src/job_queries.h"
#include "talk/src/sync_daemon.h"
#include "talk/src/sync_protocol.h"
#include "talk/src/tombstones.h"

namespace torvane::service::talk_host {

namespace {

// Cuts at commas, trims each piece and drops the blank ones: "a, ,b" gives "a" and "b", because
// the piece between the commas trims to nothing. Blank text gives an empty list.
std::vector<std::string> split_trimmed_nonempty(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view piece =
        trim_unicode_space(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

TalkItem to_reply(const talk::TalkItem& i) {
  TalkItem o;
  o.id = i.id;
  o.title = i.title;
  o.kind = i.kind;
  o.from = i.from;
  o.to = i.to;
  o.deadline = i.deadline;
  for (const auto& r : i.reported) o.reported.push_back(TalkReport{r.device, r.status, r.verdict});
  for (const auto& t : i.thread) o.thread.push_back(TalkThreadEntry{t.author, t.role, t.status, t.text, t.ts});
  o.pending = i.pending;
  return o;
}

// A listen entry that is an overlay address with a port ("[fd2f:9c0a:71e4::…]:9101").
bool is_overlay_listen(const std::string& entry) {
  // The literal address is checked before anything is resolved, so an entry without an overlay
  // address in it is refused at this point.
  auto ip = talk::literal_ip_of(entry);
  if (!ip || !talk::is_overlay_address(*ip)) return false;
  // The entry as a whole, port included, must also resolve to at least one socket address.
  auto addrs = talk::resolve_socket_addresses(entry);
  return addrs && !addrs->empty();
}

}  // namespace

bool available() { return true; }

// Builds the reply from the project of the given root, or of the running daemon when the root is
// blank. The jobs and the history are copied field by field into the reply's own types.
Result<Response::TalkStatusReply> status(const std::string& root) {
  auto project = active_talk_project(root);
  if (!project) return fail(project.error());
  talk::TalkStatus st = talk::build_talk_status(*project);
  Response::TalkStatusReply out;
  out.device = st.device;
  out.role = st.role;
  out.project = st.project;
  for (const auto& i : st.jobs) out.jobs.push_back(to_reply(i));
  for (const auto& i : st.history) out.history.push_back(to_reply(i));
  out.archived = st.archived;
  // The peers come from the running daemon, even when the root names another project.
  out.connected = talk_connected_peers();
  return out;
}

// Checks the project first and then the kind, so a bad kind is reported only once the project's
// config has loaded. The result is the id of the new order.
Result<std::string> publish(const Request::TalkPublish& a) {
  auto project = active_talk_project(a.root);
  if (!project) return fail(project.error());
  auto kind = talk::parse_job_kind(a.kind);
  if (!kind) return fail("kind must be run|probe|apply+run|cancel");
  std::optional<std::string> deadline;
  // A blank deadline counts as none; any other text is passed on as given, without trimming.
  if (!trim_unicode_space(a.deadline).empty()) deadline = a.deadline;
  auto id = talk::publish_order(*project, a.to, *kind, a.title, a.command, deadline);
  if (!id) return fail("publish: " + id.error().message);
  return std::move(*id);
}

namespace {

// A control character (C0, DEL or a C1 code point) would end a line of config.toml early and
// start a key of the sender's choosing.
bool has_control_character(std::string_view text) {
  // Works on UTF-8 bytes. A C1 code point is 0xC2 followed by 0x80 to 0x9F, so C2 85 is refused
  // while C2 A0, the no-break space, passes. Tab and newline are below 0x20 and are refused too.
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // for values below 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

// Checks the whole request before it writes anything, then saves the config and starts the daemon.
// A refused request therefore leaves both the config file and the running daemon as they were.
Status register_project(const Request::TalkRegister& a) {
  auto role = talk::parse_talk_role(a.role);
  if (!role) return fail("role must be central|peripheral, got " + a.role);
  const std::pair<const char*, const std::string*> values[] = {
      {"root", &a.root},     {"device", &a.device},         {"project", &a.project},      {"peers", &a.peers},
      {"listen", &a.listen}, {"sync_peers", &a.sync_peers}, {"ai_command", &a.ai_command}};
  // The key goes into the error text, so the sender learns which value was refused.
  for (const auto& [key, value] : values)
    if (has_control_character(*value)) return fail(std::string(key) + " must not hold control characters");
  // The device names a folder under results/: one plain name only.
  if (!talk::is_plain_device_name(a.device))
    return fail("device must be one folder name (not . or .., no / \\ : or NUL), got " + a.device);
  talk::TalkConfig c;
  c.root = a.root;
  c.role = *role;
  c.device = a.device;
  c.project = a.project;
  c.peers = split_trimmed_nonempty(a.peers);
  c.sync_peers = split_trimmed_nonempty(a.sync_peers);
  // A blank listen value stays unset instead of being stored as empty text; ensure_listen_ula can
  // fill it in later. One entry that is not an overlay address refuses the whole request.
  if (!trim_unicode_space(a.listen).empty()) {
    // Sync is served on the overlay only: never on every address or a LAN address.
    for (const std::string& entry : talk::split_listen_addresses(a.listen))
      if (!is_overlay_listen(entry))
        return fail("listen must be overlay addresses ([fd2f:9c0a:71e4::…]:port), got " + entry);
    c.listen = a.listen;
  }
  if (!trim_unicode_space(a.ai_command).empty()) c.ai_command = a.ai_command;
  // The save must come before the start, because talk_daemon_start reads the config back from the
  // root folder. If the start then fails, the new config stays on disk.
  if (auto e = talk::save_talk_config(c); !e) return fail("write config: " + e.error().message);
  return talk_daemon_start(a.root);
}

// Stops the daemon and removes the saved root, so the next service start does not restore it from
// that file. The project's own config is not touched.
void unregister_project() {
  talk_daemon_supervisor();
  forget_talk_root();
}

// Asks about the running daemon's project. No daemon, a config that does not load and no waiting
// job all give the same empty answer.
std::optional<Response::PendingJob> pending() {
  auto project = active_talk_project("");
  if (!project) return std::nullopt;
  auto pick = talk::pick_pending_job(*project);
  if (!pick) return std::nullopt;
  return Response::PendingJob{pick->job, pick->job_dir, pick->command};
}

// The blank root stands for the running daemon's project, so a result cannot be submitted while no
// daemon is registered. followup and close take a root from the request instead.
Status submit_result(const Request::TalkSubmitResult& a) {
  auto project = active_talk_project("");
  if (!project) return fail(project.error());
  return talk::submit_result(*project, a.job, a.status, a.verdict, a.body);
}

Status followup(const Request::TalkFollowup& a) {
  auto project = active_talk_project(a.root);
  if (!project) return fail(project.error());
  return talk::write_followup(*project, a.job, a.body);
}

Status close(const Request::TalkClose& a) {
  auto project = active_talk_project(a.root);
  if (!project) return fail(project.error());
  return talk::close_job(*project, a.job);
}

// Returns how many tombstones were published for the thread; without an active project nothing is
// published and the count is 0.
uint64_t room_deleted(const std::string& thread) {
  auto project = active_talk_project("");
  if (!project) return 0;
  return talk::publish_room_tombstones(*project, thread).size();
}

}  // namespace torvane::service::talk_host
