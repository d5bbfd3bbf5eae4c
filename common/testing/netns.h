#pragma once
// Test support: private network namespaces made for one test and removed with it.
#include <functional>
#include <string>
#include <vector>

namespace torvane::testkit {

// "<tag><sep><pid><sep><counter>": unique among the test programs running on this machine.
std::string unique_netns_name(const std::string& tag, const std::string& sep = "-");

// A named network namespace (loopback up), removed at destruction.
class Netns {
 public:
  // Named by unique_netns_name(tag, sep).
  explicit Netns(const std::string& tag, const std::string& sep = "-");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }
  // Runs a shell-free command inside the namespace; returns its exit status.
  int exec(const std::vector<std::string>& argv) const;
  // A socket() call made inside the namespace (socket stays usable from any thread).
  int socket_in(int domain, int type, int proto) const;

 private:
  std::string name_;
};

// Runs `body` in a forked child inside an unnamed network namespace of its own (loopback up);
// returns its failure text, empty when it passed.
std::string in_private_netns(const std::function<std::string()>& body);

}  // namespace torvane::testkit
