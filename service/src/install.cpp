/*
 * Installs the running program as a systemd service and removes it again. An install without root
 * starts the same program through pkexec or sudo and passes on its exit code; with root it sets up
 * the group, writes the unit file, has systemd load and start it, and opens the firewall last.
 * Commands, environment lookups and firewall work go through the functions of InstallEnv, which
 * default_install_env fills with the real ones. The two outermost functions turn an exception into
 * exit code 1.
 */
#include "service/src/install.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/fs_util.h"
#include "service/src/firewall.h"
#include "service/src/log.h"
#include "service/src/service_hooks.h"

extern char** environ;

namespace torvane::service {

namespace {

// Accepts plain digits only, so signs and blanks are refused. The limit of ten digits keeps v
// below 10^10, which cannot overflow 64 bits before the range check.
std::optional<uid_t> parse_uid(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The highest uid_t value is reserved as "no user" by system calls. With a 32-bit uid_t,
  // 4294967295 is refused and 4294967294 is still accepted.
  if (v >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(v);
}

// Prefers the tool's stderr and falls back to its stdout, as some tools explain a failure there.
std::string outcome_error(const std::string& what, const CommandOutcome& o) {
  if (!o.finished()) return what + ": " + o.error;
  std::string detail = o.err_text();
  if (detail.empty()) detail = o.out_text();
  return what + " failed (" + exit_status_text(o.exit_code) + ")" + (detail.empty() ? "" : ": " + detail);
}

// The group exists and the caller is in it. Returns false when a step failed (logged).
bool ensure_group(const InstallEnv& env) {
  CommandOutcome g = env.run("getent", {"group", kServiceGroup});
  if (!g.success()) {
    // Only the "not found" code leads to groupadd. Any other failure means that the lookup itself
    // did not work, which says nothing about whether the group exists.
    if (g.finished() && g.exit_code == 2) {  // no such group
      CommandOutcome add = env.run("groupadd", {"--system", kServiceGroup});
      if (!add.success()) {
        log_line("install: failed: " + outcome_error("groupadd " + std::string(kServiceGroup), add));
        return false;
      }
      log_line(std::string("install: created group ") + kServiceGroup);
    } else {
      log_line("install: failed: " + outcome_error("getent group " + std::string(kServiceGroup), g));
      return false;
    }
  }

  // pkexec and sudo name the user who asked; pkexec clears the environment, so its variable
  // is the one to believe when both are present.
  std::optional<std::string> raw;
  // The loop stops at the first variable that is set, even if it is empty; an empty value then
  // fails in parse_uid and is reported.
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    if ((raw = env.getenv(var))) break;
  }
  if (!raw) {
    log_line(std::string("install: no sudo/pkexec caller; nobody added to group ") + kServiceGroup);
    return true;
  }
  auto uid = parse_uid(*raw);
  if (!uid) {
    log_line("install: failed: caller uid '" + *raw + "' is not a user id");
    return false;
  }
  if (*uid == 0) return true;  // root needs no group
  auto name = env.user_name(*uid);
  if (!name) {
    log_line("install: failed: no user with uid " + std::to_string(*uid));
    return false;
  }
  // The -a is essential: -G alone would replace the user's other supplementary groups. The "--"
  // keeps a name that begins with a dash from being read as an option.
  CommandOutcome mod = env.run("usermod", {"-a", "-G", kServiceGroup, "--", *name});
  if (!mod.success()) {
    log_line("install: failed: " + outcome_error("usermod", mod));
    return false;
  }
  log_line("install: added " + *name + " to group " + kServiceGroup);
  return true;
}

int relaunch_elevated(const InstallEnv& env) {
  log_line("install: not elevated, relaunching with a UAC prompt");
  auto exe = env.current_exe();
  if (!exe) {
    log_line("install: current_exe failed, cannot relaunch elevated");
    return 1;
  }
  std::string tool;
  // pkexec is preferred and sudo is the fallback; the choice is made once, so a declined pkexec
  // prompt is not followed by one from sudo.
  for (const char* t : {"pkexec", "sudo"}) {
    if (env.on_path(t)) {
      tool = t;
      break;
    }
  }
  if (tool.empty()) {
    log_line("install: failed: neither pkexec nor sudo is installed, cannot relaunch elevated");
    return 1;
  }
  auto code = env.relaunch({tool, *exe, "--install"});
  if (!code) {
    log_line("install: elevated relaunch failed or was declined (" + tool + ": " + code.error() + ")");
    return 1;
  }
  // The child's own code is returned, so the caller sees the same result as from a direct install
  // with root.
  if (*code != 0) {
    log_line("install: elevated relaunch failed or was declined (code " + std::to_string(*code) + ")");
    return *code;
  }
  return 0;
}

// With must false the call reports true whatever happened and logs nothing, for steps that may
// fail in normal use.
bool systemctl(const InstallEnv& env, const std::vector<std::string>& args, bool must) {
  CommandOutcome o = env.run("systemctl", args);
  if (o.success() || !must) return true;
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  log_line("install: failed: " + outcome_error(what, o));
  return false;
}

}  // namespace

// Writes a path as one word of a unit file. For example, /opt/my app/50% becomes "/opt/my
// app/50%%": the blank calls for quotes, and the percent sign is doubled because systemd expands
// specifiers.
std::string systemd_exec_word(const std::string& path) {
  std::string e;
  bool quote = path.empty();
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '%': e += "%%"; break;
      case '\\': e += "\\\\"; break;
      case '"':
        e += "\\\"";
        quote = true;
        break;
      case '\'':
        e += "\\'";
        quote = true;
        break;
      case ' ':
        e += ' ';
        quote = true;
        break;
      case '\t':
        e += "\\t";
        quote = true;
        break;
      case '\n':
        e += "\\n";
        quote = true;
        break;
      case '\v':
        e += "\\v";
        quote = true;
        break;
      default:
        // Remaining control characters become hex escapes, 0x01 giving \x01. Bytes from 0x80 up
        // are copied as they are, which leaves UTF-8 paths intact.
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          e += buf;
          quote = true;
        } else {
          e += c;
        }
    }
  }
  return quote ? "\"" + e + "\"" : e;
}

std::string systemd_unit_text(const std::string& program_path) {
  std::string s;
  s += "[Unit]\n";
  s += std::string("Description=") + kServiceDisplayName + "\n";
  s += "\n[Service]\n";
  s += "Type=simple\n";
  s += "ExecStart=" + systemd_exec_word(program_path) + "\n";
  // A stop that does not finish in 15 s is forced.
  s += "TimeoutStopSec=15\n";
  s += "\n[Install]\n";
  // This is what "systemctl enable" acts on: it links the unit to this target, so the service
  // starts at boot.
  s += "WantedBy=multi-user.target\n";
  return s;
}

InstallEnv default_install_env() {
  InstallEnv env;
  env.current_exe = default_firewall_env().current_exe;
  env.euid = [] { return ::geteuid(); };
  env.getenv = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.run = default_command_run();
  env.on_path = [](const std::string& program) {
    const char* p = std::getenv("PATH");
    std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    size_t s = 0;
    // The comparison includes the end so that a trailing colon yields a last, empty entry. For
    // "/bin:" the second pass starts at s = 5, equal to the size, and looks in the current
    // directory.
    while (s <= path.size()) {
      size_t c = path.find(':', s);
      if (c == std::string::npos) c = path.size();
      std::string dir = path.substr(s, c - s);
      if (dir.empty()) dir = ".";
      std::string f = dir + "/" + program;
      struct stat st {};
      // Directories can carry the execute bit too, so the check for a regular file is needed
      // besides access().
      if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(f.c_str(), X_OK) == 0) return true;
      s = c + 1;
    }
    return false;
  };
  env.relaunch = [](const std::vector<std::string>& argv) -> Result<int> {
    std::vector<char*> a;
    // The pointers refer to the strings in argv, which stay alive until the child has been waited
    // for.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    if (rc != 0) return fail(errno_text(rc) + " (os error " + std::to_string(rc) + ")");
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) return int(WEXITSTATUS(st));
    // Follows the shell's convention: a child killed by signal 9 gives 137.
    if (WIFSIGNALED(st)) return int(128 + WTERMSIG(st));
    return 1;
  };
  env.user_name = [](uid_t uid) -> std::optional<std::string> {
    long sz = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for "no fixed limit", in which case 16384 bytes are used.
    std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
    struct passwd pw {};
    struct passwd* out = nullptr;
    // An unknown uid is no error for getpwuid_r: it returns 0 and leaves out null, so both have to
    // be tested. The name lies in buf and is copied before buf goes away.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
    return std::string(out->pw_name);
  };
  env.firewall = [](const std::string& marker) { install_firewall_rules(marker); };
  env.remove_firewall = [] { remove_firewall_rules(); };
  return env;
}

int install_service(const InstallEnv& env) {
  if (env.euid() != 0) return relaunch_elevated(env);

  auto exe = env.current_exe();
  if (!exe) panic("current_exe should resolve");

  // systemd refuses to run a program whose path holds quotes, backslashes or control
  // characters, however the unit quotes them.
  for (char c : *exe) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\') {
      log_line(
          "install: failed: systemd cannot run a program whose path holds quotes, backslashes "
          "or control characters: " +
          *exe);
      return 1;
    }
  }

  // A group failure does not stop the install; the service is still set up, and only the exit code
  // at the end tells of it.
  bool group_ok = ensure_group(env);

  const std::string unit_path = env.unit_dir + "/" + kUnitName;
  if (auto st = write_file_atomic(unit_path, systemd_unit_text(*exe), 0644); !st) {
    log_line("install: failed: write " + unit_path + ": " + st.error());
    return 1;
  }
  // systemd has to reread its unit files before the enable and start below, or it would work with
  // the unit it loaded earlier.
  if (!systemctl(env, {"daemon-reload"}, true)) return 1;
  // An instance that is running goes down first, so the new program file takes over;
  // failure here (nothing running, say) is of no interest.
  (void)systemctl(env, {"stop", kUnitName}, false);
  if (!systemctl(env, {"enable", kUnitName}, true)) return 1;
  if (!systemctl(env, {"start", kUnitName}, true)) return 1;

  // Returns nothing, so trouble with the firewall shows in its log lines and leaves the exit code
  // unchanged.
  env.firewall("install");
  log_line("install: service installed and started");
  return group_ok ? 0 : 1;
}

int uninstall_service(const InstallEnv& env) {
  if (env.euid() != 0) {
    log_line("uninstall: failed: needs root (run it through sudo or pkexec)");
    return 1;
  }
  (void)systemctl(env, {"stop", kUnitName}, false);
  (void)systemctl(env, {"disable", kUnitName}, false);
  const std::string unit_path = env.unit_dir + "/" + kUnitName;
  bool ok = true;
  // A unit file that is already gone is not an error, so a second uninstall can succeed.
  if (::unlink(unit_path.c_str()) != 0 && errno != ENOENT) {
    log_line("uninstall: failed: remove " + unit_path + ": " + errno_text(errno));
    ok = false;
  }
  // The call stands left of && so that the reload happens even when removing the file failed.
  ok = systemctl(env, {"daemon-reload"}, true) && ok;
  env.remove_firewall();
  log_line("uninstall: service and firewall openings removed");
  return ok ? 0 : 1;
}

int service_uninstall() {
  try {
    return uninstall_service();
  } catch (...) {
    // The hook receives the exception here, and the caller gets a plain exit code.
    service_panic_hook(std::current_exception());
    return 1;
  }
}

int service_install() {
  try {
    return install_service();
  } catch (...) {
    service_panic_hook(std::current_exception());
    return 1;
  }
}

}  // namespace torvane::service
