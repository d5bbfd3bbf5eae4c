// Short run of the IPC decoding fuzz target: requests of every command, mutated at random
// (fixed seed). The long run under the sanitizers is bench/fuzz_ipc.
#include <gtest/gtest.h>

#include <random>

#include "service/fuzz/ipc_fuzz_target.h"

namespace {

// Keyed and positional requests, nested records, escapes and number limits, so that a few changed
// bytes land near many branches of the decoder. 18446744073709551615 is the largest u64; the last
// seed goes one past it, and one below the smallest i64.
const char* const kSeeds[] = {
    R"({"cmd":"start_tunnel","virtual_id":7,"wintun_dll_path":"C:\\w.dll","my_ipv4":"100.64.0.7"})",
    R"({"cmd":"get_status","verbose":[true,{"a":null}]})",
    R"(["log","h\u00e9 \ud83d\ude00"])",
    R"({"cmd":"set_peers","peers":[{"virtual_id":3,"wg_public_key":"k","endpoints":["1.2.3.4:5"],"live":false},[4,"j",[]]]})",
    R"({"cmd":"set_folder_acl","addr_accounts":[{"addr":"100.64.0.9","account":5}],"acl":[{"share":"s","accounts":[1,0]}],"files":[[5,["a"]]],"rooms":[{"share":"r","accounts":[5]}]})",
    R"({"cmd":"set_guest_caps","caps":[["100.64.0.9",5]]})",
    R"({"cmd":"set_backup_config","config":{"enabled":true,"roots":[{"id":"1","name":"n","path":"/p","excludes":["*.tmp"]}]}})",
    R"({"enabled":true,"roots":[["1","n","/p",[]]]})",
    R"({"cmd":"query_backup_index","query":"q","limit":18446744073709551615})",
    R"({"cmd":"set_relay_allowlist","own":["aa"],"grants":[{"device_key":"bb","peer_keys":["cc"]}]})",
    R"({"cmd":"set_vpn_consume","exit_virtual_id":-0})",
    R"(["talk_publish","","x","run","t","c",""])",
    R"({"cmd":"share_register","path":"/srv","origin":"app","user":"u","pass":"p"})",
    R"([[[[[[[[1.5e3,-0,18446744073709551616,-9223372036854775809]]]]]]]])",
};

TEST(IpcFuzz, ShortRunOfMutatedRequests) {
  // The doubled backslash gives a backslash and the digit 0, not a NUL, so the text is not cut
  // short. The bytes c3 a9 form a whole UTF-8 character, ff cannot occur in UTF-8, and ed 80 is
  // the start of a longer one.
  static const std::string alphabet = "{}[],:\"\\0-1eE.tfnu \x01\xc3\xa9\xff\xed\x80";
  std::mt19937 rng(17900);
  size_t runs = 0;
  for (const char* seed : kSeeds) {
    for (int i = 0; i < 20000; ++i) {
      std::string s = seed;
      int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) {
        // Can equal the size, which insert and resize accept but a write through s[at] does not,
        // hence the guards. The + 1 also avoids a division by zero once a truncation has emptied
        // the text.
        size_t at = rng() % (s.size() + 1);
        switch (rng() % 5) {
          case 0:
            if (at < s.size()) s.erase(at, 1 + rng() % 3);
            break;
          case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          case 2:
            if (at < s.size()) s[at] = static_cast<char>(rng());
            break;
          case 3:
            if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), rng() % 12));
            break;
          default: s.resize(at); break;
        }
      }
      // The outcome of the decoding is not looked at: both accepting and refusing are fine, and
      // the run fails through a crash.
      torvane::service::ipc_fuzz_one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      ++runs;
    }
  }
  // 14 seeds of 20000 rounds each make 280000 runs.
  EXPECT_EQ(runs, 20000u * (sizeof kSeeds / sizeof *kSeeds));
}

}  // namespace
