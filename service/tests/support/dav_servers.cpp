/*
 * Prepares folders and a config, then runs Apache or rclone as a child process on port 9800 of the
 * given namespace. start() and stop() can alternate on one object through child_ and running_, and
 * both poll the port instead of relying on the process alone. The destructor calls stop(), and the
 * namespace must outlive the object, since only a reference to it is kept.
 */
#include "dav_servers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;

namespace torvane::testing {

DavServer::DavServer(Kind kind, const Netns& ns, const std::string& dir)
    : kind_(kind), ns_(ns), dir_(dir), served_(dir + "/dav") {
  std::filesystem::create_directories(served_);
  std::filesystem::create_directories(dir_ + "/davlock");
  // Apache's workers run as www-data: they must reach and write the served folder.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(served_.c_str(), 0777);
  ::chmod((dir_ + "/davlock").c_str(), 0777);
  if (kind_ == Kind::Apache) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // start() hands it to Apache. LimitRequestBody 0 lifts the size limit on uploads.
    std::ofstream(dir_ + "/httpd.conf") << "ServerRoot /usr/lib/apache2\nServerName localhost\n"
                                           "Listen 127.0.0.1:9800\n"
                                           "LoadModule mpm_event_module modules/mod_mpm_event.so\n"
                                           "LoadModule authz_core_module modules/mod_authz_core.so\n"
                                           "LoadModule dav_module modules/mod_dav.so\n"
                                           "LoadModule dav_fs_module modules/mod_dav_fs.so\n"
                                           "User www-data\nGroup www-data\n"
                                           "PidFile "
                                        << dir_ << "/httpd.pid\n"
                                        << "ErrorLog " << dir_ << "/apache_error.log\n"
                                        << "DavLockDB " << dir_ << "/davlock/lock\n"
                                        << "DocumentRoot " << served_ << "\n"
                                        << "LimitRequestBody 0\n"
                                        << "<Directory " << served_
                                        << ">\n  Dav On\n  Require all granted\n</Directory>\n";
  }
}

DavServer::~DavServer() { stop(); }

bool DavServer::start() {
  if (running_) return true;
  // -DFOREGROUND keeps Apache's parent process as the child itself, so the SIGTERM in stop()
  // reaches it.
  if (kind_ == Kind::Apache)
    child_ = Child::start({"apache2", "-f", dir_ + "/httpd.conf", "-DFOREGROUND"}, {}, dir_ + "/apache.out", &ns_);
  else
    child_ = Child::start({"rclone", "serve", "webdav", served_, "--addr", "127.0.0.1:9800"},
                          {{"RCLONE_CONFIG", dir_ + "/rclone.conf"}}, dir_ + "/rclone.out", &ns_);
  // Set before the wait, so that stop() still ends a child that never accepted a connection.
  running_ = true;
  return wait_until(
      [&] {
        // Loopback belongs to one namespace, so the probe has to connect from inside it.
        int fd = ipc_connect(&ns_, 9800, 100ms);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      10s);
}

void DavServer::stop() {
  if (!running_) return;
  // Apache stops its own workers on SIGTERM to the parent.
  child_.signal(SIGTERM);
  child_.wait(10s);
  running_ = false;
  // The listener is gone once nothing accepts any more.
  wait_until([&] { return ipc_connect(&ns_, 9800, 50ms) < 0; }, 5s);
}

}  // namespace torvane::testing
