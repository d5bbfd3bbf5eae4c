/*
 * Encrypts short texts into hex and opens them again under a key file that sealing creates on
 * first use. Sealing goes through load_or_make_key, while unsealing goes straight to read_key, so
 * a missing key makes it fail instead of creating one that could not open the text anyway. The key
 * is read from disk for each call and its local copy is wiped after use.
 */
#include "talk/src/platform/machine_seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include "common/fs_util.h"
#include "common/hex.h"
#include "common/text_util.h"
#include "common/unique_fd.h"

namespace torvane::talk {

namespace {

using Key = std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;
// Authenticated along with each text but not stored in it. Changing one byte here makes every text
// sealed before fail to unseal.
constexpr std::string_view kContext = "torvane machine seal v1";

std::optional<Key> read_key(const std::string& path) {
  Result<std::string> text = read_file(path);
  // A file of any other length counts as no key, which load_or_make_key then tells apart from a
  // missing file.
  if (!text || text->size() != Key{}.size()) return std::nullopt;
  Key k;
  std::copy(text->begin(), text->end(), k.begin());
  sodium_memzero(text->data(), text->size());
  return k;
}

// Reads the key, making it first when there is none. A new key is written to a private
// temporary file and linked into place, so two makers never end up with different keys.
std::optional<Key> load_or_make_key(const std::string& path) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  if (auto k = read_key(path)) return k;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return std::nullopt;  // there but damaged: never replaced
  if (!make_dirs(dir_name(path), 0700)) return std::nullopt;
  Key k;
  randombytes_buf(k.data(), k.size());
  std::string tmp = temp_path_for(path);
  {
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::nullopt;
    // The key is written and synced before it gets its final name, so a reader of that name does
    // not meet a half-written key.
    bool ok = write_all(fd.get(), k.data(), k.size()) && fsync(fd.get()) == 0;
    if (!ok) {
      unlink(tmp.c_str());
      return std::nullopt;
    }
  }
  // link refuses an existing name, where rename would replace it, so the key of the first maker
  // stays.
  int linked = link(tmp.c_str(), path.c_str());
  unlink(tmp.c_str());
  sodium_memzero(k.data(), k.size());
  if (linked != 0 && errno != EEXIST) return std::nullopt;
  // Read back from the path instead of returning k, because another process may have put its key
  // there first; the mutex covers this process only.
  return read_key(path);
}

}  // namespace

std::optional<std::string> machine_seal(const std::string& key_file, std::string_view bytes) {
  if (sodium_init() < 0) return std::nullopt;
  std::optional<Key> key = load_or_make_key(key_file);
  if (!key) return std::nullopt;
  // Layout is nonce (24 bytes), cipher text, tag (16 bytes): 10 bytes of input give 50 bytes, or
  // 100 hex digits.
  std::vector<uint8_t> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + bytes.size() +
                           crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &clen,
                                             reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                             reinterpret_cast<const uint8_t*>(kContext.data()), kContext.size(),
                                             nullptr, out.data(), key->data());
  sodium_memzero(key->data(), key->size());
  return hex_encode(out);
}

std::optional<std::string> machine_unseal(const std::string& key_file, std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> in(hex.size() / 2);
  for (size_t i = 0; i < in.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
    in[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  constexpr size_t kN = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kA = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Anything below 24 + 16 = 40 bytes cannot hold a nonce and a tag, and the subtraction that
  // sizes the output would wrap around. Exactly 40 bytes is a sealed empty text.
  if (in.size() < kN + kA || sodium_init() < 0) return std::nullopt;
  std::optional<Key> key = read_key(key_file);
  if (!key) return std::nullopt;
  std::string out(in.size() - kN - kA, '\0');
  unsigned long long mlen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out.data()), &mlen, nullptr,
                                                      in.data() + kN, in.size() - kN,
                                                      reinterpret_cast<const uint8_t*>(kContext.data()),
                                                      kContext.size(), in.data(), key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0 || !utf8_valid(out)) {
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace torvane::talk
