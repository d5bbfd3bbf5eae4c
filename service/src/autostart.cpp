/*
 * Stores the parameters of a tunnel start as JSON and replays them on a thread when the service
 * starts. That thread reads the file, parses it, checks the driver and calls start_tunnel once,
 * with no retry. Past a missing file, each outcome ends in one log line and none is returned to a
 * caller.
 */
#include "service/src/autostart.h"

#include <filesystem>
#include <system_error>

#include "common/fs_util.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "quenlet/src/tun/platform/linux_tun.h"
#include "service/src/data_dirs.h"
#include "service/src/log.h"
#include "service/src/service_hooks.h"
#include "service/src/tunnel_platform.h"

namespace torvane::service {

namespace {

// These key names must stay equal to those in format_autostart; as all three are required, a
// renamed key would make a saved file unreadable.
constexpr json::Field<AutostartParams> kFields[] = {
    {"virtual_id", json::Presence::Required, json::member<&AutostartParams::virtual_id>},
    {"my_ipv4", json::Presence::Required, json::member<&AutostartParams::my_ipv4>},
    {"wintun_dll_path", json::Presence::Required, json::member<&AutostartParams::wintun_dll_path>},
};
constexpr json::RecordFields<AutostartParams> kRecord{"struct AutostartParams", kFields};

// The driver check: on this platform the stored library path is only carried into the adapter
// record, and the start can go ahead when the TUN device can be opened.
bool driver_usable() { return quenlet::platform::tun_driver_available(); }

}  // namespace

// The pointer only selects the overload by its type; its value is not used.
const json::RecordFields<AutostartParams>& json_record_fields(const AutostartParams*) { return kRecord; }

std::optional<std::string> format_autostart(const AutostartParams& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field_u64("virtual_id", p.virtual_id)
      .field("my_ipv4", p.my_ipv4)
      .field("wintun_dll_path", p.wintun_dll_path)
      .end_object();
  // A refused field voids the whole text, so a partial object is never handed out.
  if (!w.ok()) return std::nullopt;
  return out;
}

Result<AutostartParams> parse_autostart(std::string_view text) {
  AutostartParams p;
  if (auto err = json::read_document(text, p); !err) return fail(err.error());
  return p;
}

Status persist_autostart(const std::string& dir, const AutostartParams& p) {
  // The text is built before the folder is made, so a path that can't be written as JSON leaves
  // the disk untouched.
  auto text = format_autostart(p);
  if (!text) return fail("the wintun.dll path is not valid UTF-8");
  if (auto st = make_dirs(dir); !st) return st;
  return write_file_atomic(join_path(dir, kAutostartFile), *text);
}

void remove_autostart(const std::string& dir) {
  std::error_code ec;
  // The error_code form reports failure through `ec` instead of throwing, and a file that is
  // already gone is no error.
  std::filesystem::remove(join_path(dir, kAutostartFile), ec);
}

void autostart(ServiceShared& shared, const std::string& data_dir) {
  auto text = read_file(join_path(data_dir, kAutostartFile));
  if (!text) return;
  auto params = parse_autostart(*text);
  if (!params) {
    // Kept for the next start; the app's own start replaces it.
    shared.log("autostart: " + std::string(kAutostartFile) + " unreadable (" + params.error() + "), skipping");
    return;
  }
  if (!driver_usable()) {
    shared.log("autostart: no usable wintun.dll path, skipping");
    return;
  }
  // The library path comes before the address here, the reverse of the struct's order; both are
  // strings, so the compiler won't catch a swap.
  StartResult r = start_tunnel(shared, params->virtual_id, params->wintun_dll_path, params->my_ipv4);
  // Success is judged by the address alone; `error` is read only without one.
  if (r.address)
    shared.log("autostart: tunnel up at " + to_string(*r.address) + " (vid " + std::to_string(params->virtual_id) +
               ")");
  else
    shared.log("autostart: start_tunnel failed: " + r.error);
}

OwnedThread service_start_autostart(ServiceSharedPtr shared) {
  try {
    // The lambda holds its own shared pointer, keeping the service state alive while the thread
    // runs. The stop token is ignored, so a stop request does not interrupt a start under way.
    return owned_thread("", [shared](std::stop_token) { autostart(*shared, tunnel_platform().data_dir()); });
  } catch (const std::system_error& e) {
    panic(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace torvane::service
