// Overlay addresses, WireGuard key derivation (against RFC 7748 and the wg tool) and the
// random high port.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "quenlet/src/wireguard/overlay.h"

using namespace torvane;
using namespace torvane::quenlet;

namespace {

// Two lower-case digits per byte, so 32 bytes give 64 characters. The buffer's third byte is for
// the terminating NUL.
std::string key_hex_text(const std::array<uint8_t, 32>& k) {
  std::string s;
  char b[3];
  for (uint8_t x : k) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Needs at least 64 hex digits. Digits 2i and 2i+1 give byte i, so "77" at the start makes k[0]
// 0x77. Shorter text or a pair that does not start with a hex digit makes substr or stoul throw.
WgPrivateKey from_hex(const std::string& h) {
  WgPrivateKey k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

// `wg pubkey` of the raw key, as lower-case hex (empty when the tool is missing).
std::string wg_tool_pubkey(const WgPrivateKey& k) {
  // mkstemp overwrites the X characters with the name it picked, so this must be a writable array.
  char path[] = "/tmp/tvp_wgkeyXXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::write(fd, k.data(), k.size());
  ::close(fd);
  // wg reads and writes base64, so the raw key is encoded on the way in and the answer decoded
  // again. The -v keeps od from folding repeated lines into an asterisk, and tr joins the bytes
  // into one run of digits.
  std::string cmd = std::string("base64 -w0 ") + path + " | wg pubkey | base64 -d | od -An -tx1 -v | tr -d ' \\n'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  ::unlink(path);
  return out;
}

TEST(Overlay, UlaAddress) {
  struct Case {
    uint64_t vid;
    const char* text;
  } cases[] = {
      {1, "fd2f:9c0a:71e4::1"},
      {11259375, "fd2f:9c0a:71e4::ab:cdef"},
      {4213, "fd2f:9c0a:71e4::1075"},
      {0, "fd2f:9c0a:71e4::"},
      {0xFFFFFFFFu, "fd2f:9c0a:71e4::ffff:ffff"},
      {0x0102030405060708ull, "fd2f:9c0a:71e4:0:102:304:506:708"},
  };
  // The id fills the low 64 bits below the fixed prefix: 11259375 is 0xabcdef and prints as
  // ab:cdef. In the last row a lone zero group is written out as 0.
  for (auto c : cases) EXPECT_EQ(to_string(overlay_ula_address(c.vid)), c.text) << c.vid;
}

TEST(Overlay, Ipv4OrDefault) {
  struct Case {
    const char* text;
    uint32_t vid;
    const char* want;
  } cases[] = {
      {"", 1, "100.64.0.1"},
      {"", 11259375, "100.107.205.239"},
      {"0.0.0.0", 4213, "100.64.16.117"},
      {"junk", 4213, "100.64.16.117"},
      {"", 4194309, "100.64.0.5"},  // only the low 22 bits count
      {"100.64.9.9", 77, "100.64.9.9"},
      {"10.1.2.3", 0, "10.1.2.3"},
      {" 100.64.9.9", 1, "100.64.0.1"},
      {"100.64.9.09", 1, "100.64.0.1"},
      {"", 0xFFFFFFFFu, "100.127.255.255"},
  };
  for (auto c : cases) EXPECT_EQ(to_string(overlay_ipv4_or_default(c.text, c.vid)), c.want) << c.text;
}

TEST(Overlay, PublicKeys) {
  // RFC 7748, section 6.1 (Alice).
  auto alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(key_hex_text(wg_public_key_of(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The stored key is not clamped; a key and its clamped form give the same public key.
  auto unclamped = alice;
  unclamped[0] |= 7;
  // Clamping clears this top bit again, so turning 0x2a into 0xaa must not change the public key.
  unclamped[31] |= 0x80;
  EXPECT_EQ(wg_public_key_of(unclamped), wg_public_key_of(alice));

  for (const auto& k : {WgPrivateKey{}, generate_wg_private_key(), generate_wg_private_key()}) {
    std::string tool = wg_tool_pubkey(k);
    // Stops here when the tool gave nothing, rather than comparing each key with an empty string.
    ASSERT_EQ(tool.size(), 64u) << "wg tool missing?";
    EXPECT_EQ(key_hex_text(wg_public_key_of(k)), tool);
  }
  EXPECT_NE(generate_wg_private_key(), generate_wg_private_key());
}

TEST(Overlay, RandomHighPort) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint16_t p = random_high_port();
    ASSERT_GE(p, 49152);
    seen.insert(p);
  }
  // A uint16_t from 49152 up has 16384 possible values. 2000 even draws give about 1880 different
  // ones, so 1500 leaves a wide margin against chance while a narrow or repeating generator still
  // fails.
  EXPECT_GT(seen.size(), 1500u);
}

}  // namespace
