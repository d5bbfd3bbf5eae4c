/*
 * Sets up a temporary folder and a network namespace, runs a copy of the service there and drives
 * it with JSON requests over IPC, so that a test can compare the copied files with their sources.
 * The constructor lays out folders, start_target() and start_service() bring up the two ends, and
 * configure() sends the backup settings through call(). With Own there is no separate server, so
 * start_service() registers the target folder with the service itself.
 */
#include "backup_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "common/testing/checkout.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace torvane::testing {

namespace {
const std::string kBinary = torvane::testkit::binary_dir() + "/service/torvane_service";
}

BackupRun::BackupRun(BackupTargetKind kind, const std::string& tag) : kind_(kind) {
  ns_ = std::make_unique<Netns>(tag);
  fs::copy_file(kBinary, dir_.path() + "/torvane_service");
  fs::create_directories(dir_.path() + "/pd");
  fs::create_directories(source());
  if (kind_ == BackupTargetKind::Own)
    fs::create_directories(dir_.path() + "/bk");
  else
    dav_ = std::make_unique<DavServer>(kind_ == BackupTargetKind::Apache ? DavServer::Kind::Apache
                                                                         : DavServer::Kind::Rclone,
                                       *ns_, dir_.path());
}

BackupRun::~BackupRun() {
  // The service is killed before the server it may still be writing to goes away.
  if (svc_.pid() > 0) {
    svc_.signal(SIGKILL);
    svc_.wait(5s);
  }
  dav_.reset();
}

std::string BackupRun::landed() const {
  // The external servers serve dir/dav, so the share "bk" lies one level deeper there. "Laptop"
  // and "Docs" must match my_device and the root's name in configure().
  std::string base = kind_ == BackupTargetKind::Own ? dir_.path() + "/bk" : dir_.path() + "/dav/bk";
  return base + "/Laptop/Docs";
}

bool BackupRun::start_target() { return !dav_ || dav_->start(); }
void BackupRun::stop_target() {
  if (dav_) dav_->stop();
}

void BackupRun::start_service() {
  svc_ = Child::start({dir_.path() + "/torvane_service", "--console"},
                      {{"ProgramData", dir_.path() + "/pd"},
                       {"TORVANE_STUN_SERVERS", ""},
                       {"TORVANE_PORT_MAPPING", "off"},
                       {"TORVANE_BACKUP_PAUSE_MS", "3000"}},
                      dir_.path() + "/out.txt", ns_.get());
  // Any reply to the empty request counts as ready; the registration below needs a service that
  // answers.
  if (!wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 120s))
    ADD_FAILURE() << "the service took no IPC call within 120 s\n" << log();
  if (kind_ == BackupTargetKind::Own) call(R"({"cmd":"share_register","path":")" + dir_.path() + R"(/bk"})");
}

nlohmann::json BackupRun::call(const std::string& request) {
  auto r = ipc_call(ns_.get(), request, 17900, 60s);
  if (!r) return nlohmann::json();
  // Parsing without exceptions lets a reply that is not JSON come back as a JSON string, while no
  // reply gives null.
  auto j = nlohmann::json::parse(*r, nullptr, false);
  return j.is_discarded() ? nlohmann::json(*r) : j;
}

nlohmann::json BackupRun::configure() {
  nlohmann::json c = {{"enabled", true},       {"target_host", "127.0.0.1"},
                      {"target_share", "bk"},  {"target_label", "NAS"},
                      {"my_device", "Laptop"}, {"roots", {{{"id", "d1"}, {"name", "Docs"}, {"path", source()}}}}};
  return call(nlohmann::json{{"cmd", "set_backup_config"}, {"config", c}}.dump());
}

std::string BackupRun::log() const { return read_text(dir_.path() + "/vesk_service.log"); }

void write_pattern_file(const std::string& path, size_t size, uint32_t seed) {
  std::ofstream f(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t done = 0, n = 0; done < size; ++n) {
    // Each block restarts the generator from seed and block number. A size of 2500000 gives two
    // full blocks of 1048576 bytes and one of 402848.
    uint32_t x = seed * 2654435761u + static_cast<uint32_t>(n);
    for (char& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    size_t k = std::min(block.size(), size - done);
    f.write(block.data(), static_cast<std::streamsize>(k));
    done += k;
  }
}

bool same_bytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::string bx(1 << 20, '\0'), by(1 << 20, '\0');
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(x.gcount())) != 0) return false;
    // Two equal files of exactly 1 MiB pass the first round with both streams good; the second
    // reads 0 bytes from each and returns true.
    if (x.gcount() == 0 || !x) return !y || y.peek() == EOF;
  }
}

}  // namespace torvane::testing
