/*
 * Registers a device with the coordination server, signs relay reports, opens web addresses and
 * runs a browser sign-in over a loopback listener, behind C exports that exchange JSON text. An
 * argument passes through parse_arg first, and results and failures alike leave through reply as
 * an object whose "ok" tells them apart. Registration and relay signing share the Ed25519 identity
 * from load_identity, and g_key_mu guards the files behind it. Sign-in and the plain open call
 * both launch through open_browser. The operations marked "not supported" answer with a fixed
 * failure.
 */
#include "quenlet/ffi/quenlet_ffi.h"
#include "quenlet/ffi/quenlet_ffi_variant.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fs_util.h"
#include "common/hex.h"
#include "common/json_reader.h"

extern char** environ;

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Uses malloc because qo_free_string releases the text with free; new[] here would mismatch it.
// Returns null when memory runs out, so an export can return null too.
char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw, and an
// exception must not cross the C boundary. Such bytes can arrive through url_decode, for example
// an email value containing %FF.
char* reply(const ordered_json& j) { return dup_text(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

char* fail(const std::string& error) {
  ordered_json j;
  j["ok"] = false;
  j["error"] = error;
  return reply(j);
}

// The argument object ({} when it is none or not an object), or none when it nests deeper than
// the service's reader allows (the copies and texts made of it would recurse that deep).
std::optional<json> parse_arg(const char* text) {
  // Null, malformed text and non-object JSON all become {}, so the exports then see missing fields
  // and their defaults rather than a parse error. The nesting check has to run before json::parse
  // builds the tree.
  if (!text) return json::object();
  if (!torvane::json::nesting_within(text)) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

const std::string kTooDeep = "argument JSON nests deeper than " + std::to_string(torvane::json::Reader::kMaxDepth) +
                             " levels";

// A line on the calling program's standard error.
void note(const std::string& line) { std::fprintf(stderr, "quenlet: %s\n", line.c_str()); }

// Unset and set-but-empty variables look the same to callers, which treat both as not configured.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A missing key and a value of another type both read as "", so a wrongly typed field falls into
// the caller's check for an empty one.
std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads integers only: a missing key, a string such as "7" or a fraction such as 7.5 gives 0,
// which callers cannot tell from a real 0.
uint64_t u64_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<uint64_t>() : 0;
}

// ---- identity key: a 32-byte Ed25519 seed in a 0600 file, created when missing

struct Identity {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Wipes the secret key on every way out of an export, early failure returns included. The arrays
  // start uninitialised, so the object is usable only after load_identity returned true.
  ~Identity() { sodium_memzero(sk, sizeof sk); }
  std::string public_hex() const { return torvane::hex_encode({pk, sizeof pk}); }
  // Makes a detached signature over exactly the bytes of text. Callers start the text with a line
  // naming its purpose ("torvane-register" or "torvane-relay-serving"), so a signature made for
  // one kind of message does not fit the other.
  std::string sign_hex(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return torvane::hex_encode({sig, sizeof sig});
  }
};

// Held while the key file is read or created and while the relay counter is raised. Without it,
// two threads making their first call could each generate a seed and one would go on using a key
// that is no longer on disk.
std::mutex g_key_mu;

// Fills id from the seed stored at path, or creates and stores a new seed first. On false, error
// says why and id must not be used. The lock is released on return, so a caller may take g_key_mu
// afterwards but must not hold it while calling.
bool load_identity(const std::string& path, Identity& id, std::string& error) {
  if (sodium_init() < 0) {
    error = "libsodium init failed";
    return false;
  }
  if (path.empty()) {
    error = "identity_key_path is empty";
    return false;
  }
  std::lock_guard<std::mutex> lock(g_key_mu);
  unsigned char seed[crypto_sign_SEEDBYTES];
  if (auto bytes = torvane::read_file(path)) {
    struct stat st {};
    // Any group or other permission bit triggers the tightening: 0644 & 077 is 044, while 0600 &
    // 077 is 0. Failing to tighten is only noted on standard error, and the key is still used.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      // A key others can read is no longer this device's alone: it is made so again.
      if (::chmod(path.c_str(), 0600) == 0) {
        char mode[8];
        // Prints the mode read before chmod, since st is not refreshed: a 0644 file is reported as
        // "0644".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        note("identity key " + path + " had mode " + mode + "; tightened to 0600");
      } else {
        note("identity key " + path +
             " is readable by others and could not be tightened: " + torvane::errno_text(errno));
      }
    }
    // The file holds the raw seed and nothing else, so even a trailing newline makes it the wrong
    // size. The file is refused, not replaced, which keeps the device from silently changing
    // identity.
    if (bytes->size() != sizeof seed) {
      error = "identity key file has the wrong size";
      return false;
    }
    std::memcpy(seed, bytes->data(), sizeof seed);
    sodium_memzero(bytes->data(), bytes->size());
  } else {
    randombytes_buf(seed, sizeof seed);
    if (auto st = torvane::make_dirs(torvane::dir_name(path), 0700); !st) {
      error = "identity key folder: " + st.error();
      return false;
    }
    // The seed is stored before a key pair is made from it. If the write fails the call fails, so
    // no identity is handed out that the next run could not load again.
    if (auto st = torvane::write_file_atomic(path, {reinterpret_cast<char*>(seed), sizeof seed}, 0600); !st) {
      sodium_memzero(seed, sizeof seed);
      error = "identity key write: " + st.error();
      return false;
    }
  }
  // The key pair follows entirely from the seed, so the same file gives the same public key on
  // every load. The seed is no longer needed after this and is wiped.
  crypto_sign_seed_keypair(id.pk, id.sk, seed);
  sodium_memzero(seed, sizeof seed);
  return true;
}

// ---- HTTPS to the coordination server

size_t collect(char* p, size_t n, size_t m, void* out) {
  // libcurl delivers the reply in pieces, so each is appended. Returning anything but n * m would
  // make it abort the transfer.
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// Returns true once an HTTP exchange completes, whatever its status: a 403 still gives true, with
// status and reply_body set for the caller to judge. False means no usable answer, with the reason
// in error and status untouched.
bool post_json(const std::string& path, const std::string& body, long& status, std::string& reply_body,
               std::string& error) {
  const std::string base = env("TORVANE_COORD_URL");
  if (base.empty()) {
    error = "coordination server not configured (TORVANE_COORD_URL)";
    return false;
  }
  CURL* c = curl_easy_init();
  if (!c) {
    error = "curl init failed";
    return false;
  }
  const std::string url = base + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the data, so body must live until curl_easy_perform
  // returns. The explicit size saves it from measuring the text with strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply_body);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // Limits the whole request, connecting included, so a connect that takes 9 s leaves 3 s for the
  // rest.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 12L);
  // Keeps libcurl from using signals for its timeouts, which matters in a library loaded into a
  // program that may run several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A base address with any other scheme, plain http included, fails in curl_easy_perform instead
  // of sending the body unencrypted.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  const std::string ca = env("TORVANE_COORD_CA");
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  else
    error = std::string("coordination server: ") + curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return rc == CURLE_OK;
}

// Wall-clock time, because the value is sent to another machine. The sign-in deadline uses
// steady_clock instead, so a clock change cannot stretch or cut it.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- browser

// Starts argv without waiting (a double fork leaves no child behind). True when exec worked.
bool spawn_detached(const std::vector<std::string>& argv) {
  int pipefd[2];
  // O_CLOEXEC keeps the started program from inheriting the pipe.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return false;
  }
  if (pid == 0) {
    ::setsid();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t g;
    // posix_spawnp makes the second process and reports whether it started. The middle process
    // passes that on as one byte and exits at once, so the browser is left without this program as
    // its parent and needs no wait here.
    int rc = posix_spawnp(&g, args[0], nullptr, nullptr, args.data(), environ);
    char ok = rc == 0 ? 1 : 0;
    (void)!::write(pipefd[1], &ok, 1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char ok = 0;
  // The write end was closed just above, so if the middle process dies before writing, this read
  // sees end of file and returns 0 instead of blocking. That counts as not started.
  ssize_t n = ::read(pipefd[0], &ok, 1);
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return n == 1 && ok == 1;
}

// Runs argv and waits for its exit code (xdg-open returns once the browser is asked).
int run_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // 127 stands for a command that could not be started, as in a shell. Below, 128 stands for one
  // that did not exit normally. open_browser accepts only 0.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
  int st = 0;
  // A signal can interrupt the wait, which must then be repeated or the child would stay unreaped
  // and st unset.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Splits on runs of spaces and tabs, with no quoting or escapes: a path containing a space becomes
// two words. Blank input gives an empty list.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Only web addresses go to a browser: http or https, no spaces or control characters.
bool is_web_url(const std::string& url) {
  std::string head;
  for (size_t i = 0; i < url.size() && i < 8; ++i)
    head += static_cast<char>(tolower(static_cast<unsigned char>(url[i])));
  if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0) return false;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
  // below the space and get every non-ASCII address refused.
  return std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// Tries each command of $BROWSER (":"-separated; "%s" stands for the address, else "--" and the
// address are appended), then xdg-open. `attempts` name the commands, never the address.
bool open_browser(const std::string& url, std::vector<std::string>& attempts) {
  if (!is_web_url(url)) {
    attempts.push_back("not a web address: refused");
    return false;
  }
  const std::string browsers = env("BROWSER");
  size_t start = 0;
  while (!browsers.empty() && start <= browsers.size()) {
    size_t end = browsers.find(':', start);
    std::string cmd = browsers.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // For "a:b" start goes 0, 2, then 4, one past the size, which ends the loop. An empty entry,
    // as in "a::b", yields no words and is skipped.
    start = end == std::string::npos ? browsers.size() + 1 : end + 1;
    std::vector<std::string> argv = split_words(cmd);
    if (argv.empty()) continue;
    bool placed = false;
    for (auto& a : argv) {
      size_t p = a.find("%s");
      if (p != std::string::npos) {
        // The address is placed after the command was split and no shell is involved, so it stays
        // within one argument whatever characters it has. Only the first %s of each word is
        // replaced.
        a.replace(p, 2, url);
        placed = true;
      }
    }
    if (!placed) {
      argv.push_back("--");
      argv.push_back(url);
    }
    bool ok = spawn_detached(argv);
    // Splits cmd again because argv may by now contain the address, which must stay out of
    // attempts.
    attempts.push_back("BROWSER " + split_words(cmd)[0] + (ok ? ": started" : ": could not start"));
    if (ok) return true;
  }
  // xdg-open takes no "--"; the address begins with its scheme, never with "-".
  int rc = run_wait({"xdg-open", url});
  attempts.push_back("xdg-open: exit " + std::to_string(rc));
  return rc == 0;
}

// Leaves only letters, digits and - _ . ~ as they are and writes other bytes as % and two hex
// digits, so ":" becomes %3A and "/" becomes %2F. This keeps the redirect address from ending or
// adding parameters in the start URL.
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Needs two hex digits inside the string: "%41" gives "A", while "%4" and "%zz" are kept
      // literally. The check also keeps std::stoi from throwing on bad digits.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the decoded value of the first matching key; keys are compared undecoded. A missing key,
// a key without "=" and an empty value all give "". Splitting comes before decoding, so an encoded
// %26 stays inside its value.
std::string query_value(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == key) return url_decode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// The text goes into the page as HTML without escaping, so it must contain no markup characters;
// the callers pass fixed sentences. Any status but 200 is labelled Bad Request.
void send_page(int fd, int status, const std::string& text) {
  std::string body = "<!doctype html><meta charset=utf-8><title>Torvane</title><p>" + text + "</p>";
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  // The browser may have gone already; nothing is left to tell.
  if (torvane::write_all(fd, head.data(), head.size())) (void)torvane::write_all(fd, body.data(), body.size());
}

}  // namespace

// The qo_identity_import wrapper calls this. Keeping the body apart from the exported symbol lets
// each build decide whether to export it.
char* torvane::quenlet_ffi::identity_import(const char*) { return ::fail("not supported"); }

extern "C" {

char* qo_register_device(const char* text) {
  const auto arg = parse_arg(text);
  if (!arg) return fail(kTooDeep);
  const json& a = *arg;
  // Does nothing except in the slow test build, where the request chooses how long the call takes.
  torvane::quenlet_ffi::test_delay(u64_of(a, "test_sleep_ms"));
  Identity id;
  std::string error;
  if (!load_identity(text_of(a, "identity_key_path"), id, error)) return fail(error);
  ordered_json body;
  body["identity_public_key"] = id.public_hex();
  body["account_id"] = u64_of(a, "account_id");
  body["owner_ref"] = u64_of(a, "owner_ref");
  // Passed on as given when it is an array; anything else, or nothing, is sent as an empty list.
  body["candidates"] = a.contains("candidates") && a.at("candidates").is_array() ? a.at("candidates") : json::array();
  body["reachability_grade"] = u64_of(a, "reachability_grade");
  body["relay_role"] = u64_of(a, "relay_role");
  body["wg_public_key"] = text_of(a, "wg_public_key_hex");
  body["update_virtual_id"] = u64_of(a, "update_virtual_id");
  body["timestamp_ms"] = now_ms();
  // The signature covers the whole body as sent, without the signature itself.
  const std::string signed_text = "torvane-register\n" + body.dump();
  ordered_json env_body;
  // The payload travels as a string, not as a nested object, so the server can check the signature
  // over the exact bytes after the "torvane-register" line without having to re-serialise the JSON
  // the same way.
  env_body["payload"] = body.dump();
  env_body["signature"] = id.sign_hex(signed_text);
  long status = 0;
  std::string got;
  if (!post_json("/v1/register", env_body.dump(), status, got, error)) return fail(error);
  json r = json::parse(got, nullptr, false);
  if (r.is_discarded() || !r.is_object())
    return fail("registration: malformed reply (HTTP " + std::to_string(status) + ")");
  ordered_json out;
  // Both must agree: a 200 whose body lacks "ok": true is a refusal, and so is "ok": true under
  // another status.
  out["ok"] = status == 200 && r.value("ok", false) == true;
  out["status"] = text_of(r, "status");
  out["virtual_id"] = u64_of(r, "virtual_id");
  out["account_id"] = u64_of(r, "account_id");
  if (!out["ok"].get<bool>())
    out["error"] = text_of(r, "error").empty() ? "registration refused (HTTP " + std::to_string(status) + ")"
                                               : text_of(r, "error");
  return reply(out);
}

char* qo_sign_relay_serving(const char* text) {
  const auto arg = parse_arg(text);
  if (!arg) return fail(kTooDeep);
  const json& a = *arg;
  Identity id;
  std::string error;
  const std::string key_path = text_of(a, "identity_key_path");
  if (!load_identity(key_path, id, error)) return fail(error);
  // The counter only grows, across runs, so the server can refuse a replayed report.
  std::lock_guard<std::mutex> lock(g_key_mu);
  // Each key file has its own counter beside it. A missing file counts as 0, so the first report
  // carries 1.
  const std::string counter_path = key_path + ".relay_counter";
  uint64_t counter = 0;
  if (auto t = torvane::read_file(counter_path)) counter = std::strtoull(t->c_str(), nullptr, 10);
  ++counter;
  // The raised counter is stored before anything is signed with it. A crash in between skips a
  // number; the other order could issue the same number twice.
  if (auto st = torvane::write_file_atomic(counter_path, std::to_string(counter), 0600); !st)
    return fail("counter: " + st.error());
  // The fields are signed in this fixed order, one per line, and a verifier must rebuild the
  // identical text. The counter comes back in the reply because the caller does not know it
  // otherwise.
  const std::string canonical = "torvane-relay-serving\n" + std::to_string(u64_of(a, "account_id")) + "\n" +
                                std::to_string(u64_of(a, "virtual_id")) + "\n" + text_of(a, "cert_fp") + "\n" +
                                std::to_string(u64_of(a, "external_port")) + "\n" + std::to_string(counter);
  ordered_json out;
  out["ok"] = true;
  out["identity_public_key"] = id.public_hex();
  out["counter"] = counter;
  out["signature"] = id.sign_hex(canonical);
  return reply(out);
}

char* qo_open_browser(const char* text) {
  const auto arg = parse_arg(text);
  if (!arg) return fail(kTooDeep);
  const json& a = *arg;
  std::vector<std::string> attempts;
  const std::string url = text_of(a, "url");
  ordered_json out;
  // An empty url stops before open_browser, leaving attempts empty.
  out["ok"] = !url.empty() && open_browser(url, attempts);
  out["attempts"] = attempts;
  if (!out["ok"].get<bool>()) {
    out["error"] = url.empty()        ? "no url"
                   : !is_web_url(url) ? "not an http or https address"
                                      : "no browser could be started";
  }
  return reply(out);
}

char* qo_oidc_login(const char* text) {
  const auto arg = parse_arg(text);
  if (!arg) return fail(kTooDeep);
  const json& a = *arg;
  const std::string base = text_of(a, "login_base"), provider = text_of(a, "provider");
  if (base.empty()) return fail("login_base is empty");
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname below reads it back
  // for the redirect address. Binding to loopback keeps other machines from connecting.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 8) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (ls >= 0) ::close(ls);
    return fail("loopback listener: " + torvane::errno_text(errno));
  }
  if (sodium_init() < 0) {
    ::close(ls);
    return fail("libsodium init failed");
  }
  unsigned char nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  // Sixteen random bytes, 32 hex digits, tie the redirect to this sign-in: a request to the port
  // that does not carry them back is not accepted.
  const std::string state = torvane::hex_encode({nonce, sizeof nonce});
  const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";
  const std::string url = base + "/v1/auth/oidc/start?provider=" + url_encode(provider) +
                          "&redirect_uri=" + url_encode(redirect) + "&state=" + state;
  std::vector<std::string> attempts;
  // The listener is already open here, so even a redirect that comes back at once is queued until
  // the loop accepts it.
  if (!open_browser(url, attempts)) {
    ::close(ls);
    std::string why;
    for (const auto& t : attempts) why += (why.empty() ? "" : "; ") + t;
    return fail("could not open a browser (" + why + ")");
  }
  // Wait for the provider's redirect to the loopback route; requests without the right state
  // are answered and ignored. Gives up after 300 s (the app waits 360 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  ordered_json out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(ls);
      return fail("sign-in timed out");
    }
    pollfd p{ls, POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the remaining time is worked
    // out afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[2048];
    // Reads up to the blank line ending the request head. A peer that closes, sends nothing for 5
    // s or passes 16384 bytes ends the reading, and whatever arrived is judged as it stands.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Takes the target between the first two spaces: "GET /callback?state=x HTTP/1.1" gives
    // "/callback?state=x". Without two spaces the target is empty and fails the path check below.
    const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string target = sp1 == std::string::npos || sp2 == std::string::npos
                                   ? ""
                                   : req.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
    const std::string got_state = query_value(query, "state");
    // The sizes are compared first because sodium_memcmp reads state.size() bytes from both sides.
    // It takes the same time wherever the first difference lies, so timing does not reveal how
    // much of a guess was right.
    if (path != "/callback" || got_state.size() != state.size() ||
        sodium_memcmp(got_state.data(), state.data(), state.size()) != 0) {
      send_page(c, 400, "This sign-in link is not valid.");
      ::close(c);
      continue;
    }
    const std::string err = query_value(query, "error");
    // An error counts only after the state matched, so a stray request cannot end a sign-in that
    // is still under way.
    if (!err.empty()) {
      send_page(c, 200, "Sign-in failed. You can close this window.");
      ::close(c);
      ::close(ls);
      return fail("sign-in failed: " + err);
    }
    send_page(c, 200, "Signed in. You can close this window.");
    ::close(c);
    out["ok"] = true;
    // A missing or non-numeric id becomes 0, while a missing email is left out of the reply.
    out["account_id"] = std::strtoull(query_value(query, "account_id").c_str(), nullptr, 10);
    out["user_id"] = std::strtoull(query_value(query, "user_id").c_str(), nullptr, 10);
    const std::string email = query_value(query, "email");
    if (!email.empty()) out["email"] = email;
    break;
  }
  ::close(ls);
  return reply(out);
}

char* qo_resolve_identity(const char*) { return fail("not supported"); }
char* qo_submit_user_key_add(const char*) { return fail("not supported"); }
char* qo_identity_export(const char*) { return fail("not supported"); }

void qo_free_string(char* text) { std::free(text); }

}  // extern "C"
