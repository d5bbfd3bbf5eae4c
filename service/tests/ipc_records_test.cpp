// Device keys and the relay allow-list, and the backup settings file reader, which must give
// the same settings as the IPC reader for the same JSON.
#include <gtest/gtest.h>

#include <cctype>

#include "service/src/backup/config.h"
#include "service/src/ipc/records.h"
#include "service/src/ipc/request.h"

using namespace torvane::service;

namespace {

// 64 hex digits make a key of 32 bytes. The second one mixes upper and lower case, so it also
// tests that the case of a digit does not matter.
const std::string kKeyA(64, 'a');
const std::string kKeyB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
const std::string kKeyC(64, 'c');

// The result is dereferenced without a check, so pass text that parses as a key; on an empty
// optional this is undefined behaviour.
RelayKey key_of(const std::string& hex) { return *parse_device_key(hex); }

std::string upper(std::string s) {
  // toupper is undefined for negative values, so a char goes through unsigned char first.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

TEST(DeviceKey, FormAndTrimming) {
  struct C {
    std::string text;
    bool key;
  };
  // White space around the key is dropped before the length counts: 64 digits plus blanks pass,
  // while 63 or 65 digits, or 63 and a "g", are refused.
  const C cases[] = {
      {kKeyA, true},
      {"  " + kKeyA + "\n", true},
      {"\xe3\x80\x80" + kKeyA, true},  // ideographic space is white space
      {kKeyA.substr(1), false},
      {kKeyA + "a", false},
      {std::string(63, 'a') + "g", false},
      {std::string(64, '0'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_key(c.text).has_value(), c.key) << c.text;
  // Two digits make a byte, in text order: the leading "01" becomes k[0] and the closing "ef"
  // k[31].
  RelayKey k = key_of(kKeyB);
  EXPECT_EQ(k[0], 0x01);
  EXPECT_EQ(k[31], 0xef);
  EXPECT_EQ(key_of(upper(kKeyB)), k);
}

TEST(RelayAllowlistBuild, DropsNonKeysAndMergesGrants) {
  // The upper-case copy of the first key folds into the same entry and "nope" is dropped. A grant
  // whose device is not a key goes with all its peers. The third key comes twice, once with a
  // blank in front, and its two grants unite. The last grant loses its one bad peer but keeps its
  // device with an empty set.
  auto t = build_relay_allowlist({kKeyA, upper(kKeyA), "nope", kKeyB}, {{"not a key", {kKeyC}},
                                                                        {kKeyC, {kKeyA}},
                                                                        {" " + kKeyC, {kKeyB, "bad"}},
                                                                        {kKeyB, {"bad"}}});
  EXPECT_EQ(t.own, (std::set<RelayKey>{key_of(kKeyA), key_of(kKeyB)}));
  // Checked before the lookups, since at() throws for a missing key.
  ASSERT_EQ(t.grants.size(), 2u);
  EXPECT_EQ(t.grants.at(key_of(kKeyC)), (std::set<RelayKey>{key_of(kKeyA), key_of(kKeyB)}));
  EXPECT_TRUE(t.grants.at(key_of(kKeyB)).empty());
}

// The same JSON as IPC config and as backup_config.json: both accept with equal settings, or
// both refuse.
TEST(BackupSettingsFile, ReadsAsTheIpcReaderDoes) {
  const std::string texts[] = {
      "{}",
      R"({"enabled":true,"target_host":"h","target_share":"s","target_label":"l","my_device":"d",
          "roots":[{"id":"1","name":"n","path":"C:\\x","excludes":["a","b"]},["2","m","/y"]],"extra":[1,{}]})",
      R"([false,"h"])",
      R"({"roots":[{"name":"n","path":"p","id":"i","excludes":[],"zz":null}]})",
      R"({"roots":[{"id":"1","name":"n"}]})",
      R"({"roots":[["1","n"]]})",
      R"({"roots":[["1","n","p",[],5]]})",
      R"({"roots":[{"id":"1","id":"1","name":"n","path":"p"}]})",
      R"({"roots":[{"id":1,"name":"n","path":"p"}]})",
      R"({"roots":[{"id":"1","name":"n","path":"p","excludes":[1]}]})",
      R"({"roots":[{"id":"1","name":"n","path":"p"},]})",
      R"({"roots":[,{"id":"1","name":"n","path":"p"}]})",
      R"({"roots":[{"id":"1","name":"n","path":"p"} {"id":"2"}]})",
      R"({"roots":null})",
      R"({"enabled":"yes"})",
      R"({"enabled":true,"enabled":false})",
      R"({"roots":[{"id":"1","name":"n","path":"p","excludes":["a",]}]})",
      R"("text")",
      R"({"enabled":true} x)",
  };
  for (const auto& t : texts) {
    BackupConfig from_file;
    // Despite its name this is true on success: the comparison below sets it against req.ok().
    auto file_err = parse_backup_config(t, from_file);
    // The text becomes the value of `config` in a request. That shifts the columns, and the IPC
    // reader gives argument errors without a position, so acceptance and settings are compared,
    // not the error texts.
    auto req = parse_request(R"({"cmd":"set_backup_config","config":)" + t + "}");
    // Within the request the same text would sit before the closing brace and be a different
    // mistake, so the file reader is tested alone here and must refuse. A new text that contains a
    // blank followed by an x would take this path too.
    bool trailing_only = t.find(" x") != std::string::npos;  // trailing text after the value
    if (trailing_only) {
      EXPECT_FALSE(file_err) << t;
      continue;
    }
    ASSERT_EQ(!file_err, !req.ok()) << t << " file: " << file_err.error() << " ipc: " << req.error();
    if (req) {
      EXPECT_EQ(from_file, std::get<Request::SetBackupConfig>(req->command).config) << t;
    }
  }
  BackupConfig c;
  // Column 31 is the brace that closes the root object, the first point where it is certain that
  // `path` will not come.
  EXPECT_EQ(parse_backup_config(R"({"roots":[{"id":"1","name":"n"}]})", c).error(),
            "missing field `path` at line 1 column 31");
}

TEST(BackupSettingsFile, ElementLoopsOverACursor) {
  torvane::json::Reader r(R"( "a" , "b\u0041" ] tail)");
  std::vector<std::string> ex;
  ASSERT_TRUE(read_excludes_seq(r, true, ex));
  EXPECT_EQ(ex, (std::vector<std::string>{"a", "bA"}));
  EXPECT_EQ(r.peek_ws(), ']');  // the bracket is the caller's
  torvane::json::Reader bad(R"("a",])");
  // Column 5 is the bracket after the comma. The vector still holds "a" and "bA" from the call
  // above, so the check below shows that a failed read leaves none of the earlier elements.
  EXPECT_EQ(read_excludes_seq(bad, true, ex).error(), "trailing comma at line 1 column 5");
  EXPECT_TRUE(ex.empty());
  // A keyed root without `excludes` and a positional one with all four elements, in the order id,
  // name, path, excludes. The last bracket ends the outer list and is not part of a root.
  torvane::json::Reader roots(R"({"id":"1","name":"n","path":"p"},["2","m","q",["x"]]])");
  std::vector<RootConfig> rs;
  ASSERT_TRUE(read_roots_seq(roots, true, rs));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1], (RootConfig{"2", "m", "q", {"x"}}));
}

}  // namespace
