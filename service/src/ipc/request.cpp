/*
 * Turns the JSON text of a request into a typed Request in two passes. read_frame finds the
 * command and sets the arguments aside as parsed values, because "cmd" may come after them; the
 * decoder for that command then fills its own struct from those values. One index selects the wire
 * name, the variant name, the decoder and the alternative of Request::Command, so all of these
 * must keep the same order. The body may be an object with a "cmd" key or an array that starts
 * with the command name. The first error ends the parse.
 */
#include "service/src/ipc/request.h"

#include <array>
#include <type_traits>
#include <utility>

namespace torvane::service {

using json::Field;
using json::member;
using json::Presence;
using json::RecordFields;
using json::Status;

namespace {

// The position is the command's index: "log" stands at 3, and so must Log in kVariantNames and in
// Request::Command. A name put in the middle of one list alone would make later commands decode as
// their neighbours. Too many names do not compile, but too few do, and leave empty names at the
// end.
constexpr std::array<std::string_view, kCommandCount> kWireNames = {"start_tunnel",
                                                                    "stop_tunnel",
                                                                    "get_status",
                                                                    "log",
                                                                    "get_wg_info",
                                                                    "set_peers",
                                                                    "set_folder_share_addrs",
                                                                    "set_folder_acl",
                                                                    "set_guest_caps",
                                                                    "get_backup_status",
                                                                    "set_backup_config",
                                                                    "backup_now",
                                                                    "query_backup_index",
                                                                    "set_relay_candidates",
                                                                    "set_relay_allowlist",
                                                                    "set_exit_gateway",
                                                                    "set_vpn_consume",
                                                                    "install_exit_capability",
                                                                    "network_changed",
                                                                    "talk_status",
                                                                    "talk_publish",
                                                                    "talk_register",
                                                                    "share_list",
                                                                    "share_register",
                                                                    "share_remove",
                                                                    "talk_unregister",
                                                                    "talk_pending",
                                                                    "talk_submit_result",
                                                                    "talk_followup",
                                                                    "talk_close",
                                                                    "talk_room_deleted"};

constexpr std::array<std::string_view, kCommandCount> kVariantNames = {"StartTunnel",         "StopTunnel",
                                                                       "GetStatus",           "Log",
                                                                       "GetWgInfo",           "SetPeers",
                                                                       "SetFolderShareAddrs", "SetFolderAcl",
                                                                       "SetGuestCaps",        "GetBackupStatus",
                                                                       "SetBackupConfig",     "BackupNow",
                                                                       "QueryBackupIndex",    "SetRelayCandidates",
                                                                       "SetRelayAllowlist",   "SetExitGateway",
                                                                       "SetVpnConsume",       "InstallExitCapability",
                                                                       "NetworkChanged",      "TalkStatus",
                                                                       "TalkPublish",         "TalkRegister",
                                                                       "ShareList",           "ShareRegister",
                                                                       "ShareRemove",         "TalkUnregister",
                                                                       "TalkPending",         "TalkSubmitResult",
                                                                       "TalkFollowup",        "TalkClose",
                                                                       "TalkRoomDeleted"};

constexpr Presence R = Presence::Required;
constexpr Presence D = Presence::Defaulted;
constexpr Presence O = Presence::Optional;

using Q = Request;

// Each row gives the key, how its absence is treated and the member it fills. The order of the
// rows counts as well: positional requests carry no keys, so their elements are matched by row.
// ["log", "hi"] puts "hi" into the first row of kLog, line. Moving a row changes what positional
// clients must send.
constexpr Field<Q::StartTunnel> kStartTunnel[] = {{"wintun_dll_path", R, member<&Q::StartTunnel::wintun_dll_path>},
                                                  {"virtual_id", R, member<&Q::StartTunnel::virtual_id>},
                                                  {"my_ipv4", D, member<&Q::StartTunnel::my_ipv4>}};
constexpr Field<Q::Log> kLog[] = {{"line", R, member<&Q::Log::line>}};
constexpr Field<Q::SetPeers> kSetPeers[] = {{"peers", R, member<&Q::SetPeers::peers>}};
constexpr Field<Q::SetFolderShareAddrs> kSetFolderShareAddrs[] = {{"addrs", D, member<&Q::SetFolderShareAddrs::addrs>}};
constexpr Field<Q::SetFolderAcl> kSetFolderAcl[] = {{"addr_accounts", D, member<&Q::SetFolderAcl::addr_accounts>},
                                                    {"acl", D, member<&Q::SetFolderAcl::acl>},
                                                    {"files", D, member<&Q::SetFolderAcl::files>},
                                                    {"rooms", D, member<&Q::SetFolderAcl::rooms>}};
constexpr Field<Q::SetGuestCaps> kSetGuestCaps[] = {{"caps", D, member<&Q::SetGuestCaps::caps>}};
constexpr Field<Q::SetBackupConfig> kSetBackupConfig[] = {{"config", R, member<&Q::SetBackupConfig::config>}};
constexpr Field<Q::QueryBackupIndex> kQueryBackupIndex[] = {{"query", D, member<&Q::QueryBackupIndex::query>},
                                                            {"limit", D, member<&Q::QueryBackupIndex::limit>}};
constexpr Field<Q::SetRelayCandidates> kSetRelayCandidates[] = {
    {"candidates", D, member<&Q::SetRelayCandidates::candidates>}};
constexpr Field<Q::SetRelayAllowlist> kSetRelayAllowlist[] = {{"own", D, member<&Q::SetRelayAllowlist::own>},
                                                              {"grants", D, member<&Q::SetRelayAllowlist::grants>}};
constexpr Field<Q::SetExitGateway> kSetExitGateway[] = {{"enabled", R, member<&Q::SetExitGateway::enabled>}};
constexpr Field<Q::SetVpnConsume> kSetVpnConsume[] = {
    {"exit_virtual_id", O, member<&Q::SetVpnConsume::exit_virtual_id>}};
constexpr Field<Q::TalkStatus> kTalkStatus[] = {{"root", D, member<&Q::TalkStatus::root>}};
constexpr Field<Q::TalkPublish> kTalkPublish[] = {{"root", D, member<&Q::TalkPublish::root>},
                                                  {"to", R, member<&Q::TalkPublish::to>},
                                                  {"kind", R, member<&Q::TalkPublish::kind>},
                                                  {"title", D, member<&Q::TalkPublish::title>},
                                                  {"command", D, member<&Q::TalkPublish::command>},
                                                  {"deadline", D, member<&Q::TalkPublish::deadline>}};
// root is required here, while the other talk commands that have a root mark it as defaulted.
constexpr Field<Q::TalkRegister> kTalkRegister[] = {{"root", R, member<&Q::TalkRegister::root>},
                                                    {"role", R, member<&Q::TalkRegister::role>},
                                                    {"device", R, member<&Q::TalkRegister::device>},
                                                    {"project", D, member<&Q::TalkRegister::project>},
                                                    {"peers", D, member<&Q::TalkRegister::peers>},
                                                    {"listen", D, member<&Q::TalkRegister::listen>},
                                                    {"sync_peers", D, member<&Q::TalkRegister::sync_peers>},
                                                    {"ai_command", D, member<&Q::TalkRegister::ai_command>}};
constexpr Field<Q::ShareRegister> kShareRegister[] = {{"path", R, member<&Q::ShareRegister::path>},
                                                      {"peers", D, member<&Q::ShareRegister::peers>},
                                                      {"listen", D, member<&Q::ShareRegister::listen>},
                                                      {"user", D, member<&Q::ShareRegister::user>},
                                                      {"pass", D, member<&Q::ShareRegister::pass>},
                                                      {"origin", D, member<&Q::ShareRegister::origin>}};
constexpr Field<Q::ShareRemove> kShareRemove[] = {{"path", R, member<&Q::ShareRemove::path>}};
constexpr Field<Q::TalkSubmitResult> kTalkSubmitResult[] = {{"job", R, member<&Q::TalkSubmitResult::job>},
                                                            {"status", R, member<&Q::TalkSubmitResult::status>},
                                                            {"verdict", D, member<&Q::TalkSubmitResult::verdict>},
                                                            {"body", D, member<&Q::TalkSubmitResult::body>}};
constexpr Field<Q::TalkFollowup> kTalkFollowup[] = {{"root", D, member<&Q::TalkFollowup::root>},
                                                    {"job", R, member<&Q::TalkFollowup::job>},
                                                    {"body", D, member<&Q::TalkFollowup::body>}};
constexpr Field<Q::TalkClose> kTalkClose[] = {{"root", D, member<&Q::TalkClose::root>},
                                              {"job", R, member<&Q::TalkClose::job>}};
constexpr Field<Q::TalkRoomDeleted> kTalkRoomDeleted[] = {{"thread", R, member<&Q::TalkRoomDeleted::thread>}};

// There is no general body: a command struct with members needs its own specialisation below, or
// the build fails. A command without members needs none, since decode_variant does not ask for its
// fields.
template <class V>
std::span<const Field<V>> fields_of();
// The specialisations have to stand before kDecoders, which instantiates decode_variant for every
// command and with it the calls to fields_of.
#define TORVANE_FIELDS(V, table)                   \
  template <>                                      \
  std::span<const Field<Q::V>> fields_of<Q::V>() { \
    return table;                                  \
  }
TORVANE_FIELDS(StartTunnel, kStartTunnel)
TORVANE_FIELDS(Log, kLog)
TORVANE_FIELDS(SetPeers, kSetPeers)
TORVANE_FIELDS(SetFolderShareAddrs, kSetFolderShareAddrs)
TORVANE_FIELDS(SetFolderAcl, kSetFolderAcl)
TORVANE_FIELDS(SetGuestCaps, kSetGuestCaps)
TORVANE_FIELDS(SetBackupConfig, kSetBackupConfig)
TORVANE_FIELDS(QueryBackupIndex, kQueryBackupIndex)
TORVANE_FIELDS(SetRelayCandidates, kSetRelayCandidates)
TORVANE_FIELDS(SetRelayAllowlist, kSetRelayAllowlist)
TORVANE_FIELDS(SetExitGateway, kSetExitGateway)
TORVANE_FIELDS(SetVpnConsume, kSetVpnConsume)
TORVANE_FIELDS(TalkStatus, kTalkStatus)
TORVANE_FIELDS(TalkPublish, kTalkPublish)
TORVANE_FIELDS(TalkRegister, kTalkRegister)
TORVANE_FIELDS(ShareRegister, kShareRegister)
TORVANE_FIELDS(ShareRemove, kShareRemove)
TORVANE_FIELDS(TalkSubmitResult, kTalkSubmitResult)
TORVANE_FIELDS(TalkFollowup, kTalkFollowup)
TORVANE_FIELDS(TalkClose, kTalkClose)
TORVANE_FIELDS(TalkRoomDeleted, kTalkRoomDeleted)
#undef TORVANE_FIELDS

// The arguments set aside while the command was not known yet.
struct Args {
  // read_frame clears this for an array. Only the container that matches the flag is filled, and
  // decode_variant takes its arguments from that one.
  bool keyed = true;
  json::Object members;  // keyed form: every entry but "cmd", in textual order
  json::Array elems;     // positional form: the elements behind the command name
};

template <size_t I>
Status decode_variant(Args& args, Request::Command& out) {
  using V = std::variant_alternative_t<I, Request::Command>;
  // A command without members ignores extra keys but not extra elements:
  // {"cmd":"get_status","x":1} is accepted, while ["get_status",1] fails as a sequence of length 1
  // where 0 was expected.
  if constexpr (std::is_empty_v<V>) {
    if (!args.keyed && !args.elems.empty())
      return fail(json::invalid_length(args.elems.size(), json::in_sequence_text(0)));
    out.emplace<I>();
    return {};
  } else {
    // One static per command, built at its first decode with arguments. For I = 3 it reads "struct
    // variant Request::Log".
    static const std::string name = "struct variant Request::" + std::string(kVariantNames[I]);
    const RecordFields<V> record{name, fields_of<V>()};
    V v;
    Status e = args.keyed ? json::read_fields_keyed(args.members, v, record)
                          : json::read_fields_positional(args.elems, v, record);
    // The alternative is set only after all fields are read; a failure halfway drops v and leaves
    // out as it was.
    if (e) out.emplace<I>(std::move(v));
    return e;
  }
}

using Decoder = Status (*)(Args&, Request::Command&);

// Makes one decoder per command index, in rising order, so that an index known only at run time
// can select a template instance.
template <size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_variant<I>...};
}
// The table is built at compile time. A kCommandCount larger than the number of alternatives does
// not compile; a smaller one would leave the last alternatives without a decoder.
constexpr auto kDecoders = make_decoders(std::make_index_sequence<kCommandCount>{});

// Lists every known command, for example: unknown variant `foo`, expected one of `start_tunnel`,
// `stop_tunnel` and so on to `talk_room_deleted`.
std::string unknown_variant(std::string_view name) {
  std::string s = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < kCommandCount; ++i) {
    if (i) s += ", ";
    s += '`';
    s += kWireNames[i];
    s += '`';
  }
  return s;
}

// The value of "cmd" (or the first element of the positional form) at the cursor.
Status read_request_cmd(json::Reader& r, size_t& index) {
  if (r.peek_ws() == '"') {
    // parse_string_body starts behind the opening quote, so the quote is taken here first.
    r.bump();
    std::string name;
    if (auto e = r.parse_string_body(name); !e) return e;
    auto i = request_cmd_index(name);
    // An unknown name ends the request here, so arguments that come after it are not even parsed.
    if (!i) return r.error(unknown_variant(name));
    index = *i;
    return {};
  }
  std::string what;
  if (auto e = r.describe_next(what); !e) return e;
  return r.error("invalid type: " + what + ", expected variant identifier");
}

// Reads the JSON text: the command name and the arguments set aside.
Status read_frame(json::Reader& r, size_t& index, Args& args) {
  // The first character decides the form: an object is keyed, an array is positional, and anything
  // else is refused.
  int c = r.peek_ws();
  bool have_cmd = false;
  if (c == '{') {
    if (auto e = r.enter(); !e) return e;
    bool first = true, more = false;
    for (;;) {
      if (auto e = r.object_step(first, more); !e) return e;
      if (!more) break;
      r.bump();
      std::string key;
      if (auto e = r.parse_string_body(key); !e) return e;
      // The command name is read into index and not set aside, so a decoder never sees "cmd" as an
      // argument. In {"line":"a","cmd":"log"} line is stored first, then index becomes 3.
      if (key == "cmd") {
        // A second "cmd" is an error before its value is read. Other repeated keys are all stored
        // here, in textual order, and left to the decoder.
        if (have_cmd) {
          r.peek_ws();
          return r.error("duplicate field `cmd`");
        }
        if (auto e = r.object_colon(); !e) return e;
        if (auto e = read_request_cmd(r, index); !e) return e;
        have_cmd = true;
        continue;
      }
      if (auto e = r.object_colon(); !e) return e;
      args.members.push_back({std::move(key), json::Value()});
      if (auto e = r.parse_value(args.members.back().value); !e) return e;
    }
    r.leave();
    // Checked only after the closing brace, so a syntax error further up is reported first.
    // Without this check index would still be 0 and the request would decode as start_tunnel.
    if (!have_cmd) return r.error("missing field `cmd`");
    return {};
  }
  if (c == '[') {
    args.keyed = false;
    if (auto e = r.enter(); !e) return e;
    bool first = true, more = false;
    // The first element is the command, so it is read outside the loop. array_step keeps its place
    // in first, which is why the loop goes on with the same variable.
    if (auto e = r.array_step(first, more); !e) return e;
    if (!more) {
      r.leave();
      return r.error("missing field `cmd`");
    }
    if (auto e = read_request_cmd(r, index); !e) return e;
    for (;;) {
      if (auto e = r.array_step(first, more); !e) return e;
      if (!more) break;
      args.elems.emplace_back();
      if (auto e = r.parse_value(args.elems.back()); !e) return e;
    }
    r.leave();
    return {};
  }
  // A lone string, number or other value cannot be a request. It is parsed whole so that describe
  // can name it, and a syntax error inside it takes precedence over the type error.
  json::Value v;
  if (auto e = r.parse_value(v); !e) return e;
  return r.error("invalid type: " + json::describe(v) + ", expected internally tagged enum Request");
}

}  // namespace

// For an index of kCommandCount or more, at() throws std::out_of_range instead of reading past the
// table; the next function does the same.
std::string_view request_cmd_name(size_t index) { return kWireNames.at(index); }
std::string_view request_variant_name(size_t index) { return kVariantNames.at(index); }

// Exact match, upper and lower case kept apart: "log" gives 3, "Log" gives nothing.
// read_request_cmd turns nothing into the unknown variant error.
std::optional<size_t> request_cmd_index(std::string_view name) {
  for (size_t i = 0; i < kCommandCount; ++i)
    if (kWireNames[i].size() == name.size() && kWireNames[i] == name) return i;
  return {};
}

// Runs the two passes over a body. {"cmd":"log","line":"hi"} leaves read_frame with index 3 and
// one stored member, line; decode_variant<3> then fills Request::Log.
Result<Request> parse_request(std::string_view body) {
  json::Reader r(body);
  size_t index = 0;
  Args args;
  if (auto e = read_frame(r, index, args); !e) return fail(e.error());
  Request req;
  // No range check is needed: read_frame succeeds only after request_cmd_index gave the index,
  // which is below kCommandCount.
  if (auto e = kDecoders[index](args, req.command); !e) return fail(e.error());
  // Text behind the JSON value is refused, but last: a body with both a bad argument and trailing
  // text reports the argument.
  if (auto e = r.expect_end(); !e) return fail(e.error());
  return req;
}

}  // namespace torvane::service
