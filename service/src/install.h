#pragma once
// `--install`: registers the running program as the systemd service TorvaneService, starts
// it and installs the firewall rules; creates the group "torvane" and adds the user who asked
// for the install (through sudo or pkexec). Without root it runs itself again through
// pkexec or sudo. `--uninstall` takes the unit and the firewall openings out again.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "service/src/nft_script.h"

namespace torvane::service {

inline constexpr const char* kUnitName = "TorvaneService.service";
inline constexpr const char* kServiceDisplayName = "torvane Network Service";
inline constexpr const char* kServiceGroup = "torvane";

// The program path as the ExecStart= command word: systemd specifiers ("%") escaped (a "$"
// in the command word is taken literally), backslashes doubled, and enclosed in double quotes (with C escapes) when it is
// empty or holds a blank, tab, line feed, vertical tab, quote or other control character.
std::string systemd_exec_word(const std::string& path);

// The unit file for the program at `program_path`.
std::string systemd_unit_text(const std::string& program_path);

// What the installer reads from and does to the machine; the defaults are the real ones.
struct InstallEnv {
  std::function<Result<std::string>()> current_exe;
  std::function<uid_t()> euid;
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::string unit_dir = "/etc/systemd/system";
  // systemctl, getent, groupadd, usermod: output captured, with a time limit.
  CommandRun run;
  // Whether a program is found on PATH.
  std::function<bool(const std::string& program)> on_path;
  // Runs argv with the terminal inherited and waits; its exit status, or why it could not be
  // started.
  std::function<Result<int>(const std::vector<std::string>& argv)> relaunch;
  // Login name of a user id.
  std::function<std::optional<std::string>(uid_t)> user_name;
  // The firewall run of the install.
  std::function<void(const std::string& marker)> firewall;
  // Takes the firewall openings out again (uninstall).
  std::function<void()> remove_firewall;
};
InstallEnv default_install_env();

// The whole install; returns the process exit status (0 when everything succeeded).
int install_service(const InstallEnv& env = default_install_env());

// `--uninstall` (as root): stops and removes the service unit and takes out the firewall
// openings; the data folders and the group stay. Returns the process exit status.
int uninstall_service(const InstallEnv& env = default_install_env());

}  // namespace torvane::service
