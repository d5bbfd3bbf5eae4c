// The backup settings file and the backup index file: their exact forms, what loads and what
// falls back, and the rewrite that keeps one row per file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/fs_util.h"
#include "service/src/backup/config.h"
#include "service/src/backup/engine.h"
#include "service/src/backup/upload_index.h"
#include "support/proc_harness.h"

using namespace torvane::service;
using namespace torvane::testing;
using torvane::read_file;

namespace {

// The temporary stream closes at the end of the statement, so the text can be loaded right after
// the call. Existing content is replaced, and binary mode keeps line endings as given.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// Writes each text over the same file and loads it back. Missing keys keep their defaults, unknown
// keys are ignored at both levels, key order is free, and an array gives the fields by position.
// One wrong type, repeated key, missing root path or stray trailing text yields the default
// settings, never a partly filled record.
TEST(BackupSettings, LoadsTheKeyTableAndFallsBackWhole) {
  TempDir dir;
  const std::string f = dir.path() + "/backup_config.json";
  BackupConfig def;
  BackupConfig only_on;
  only_on.enabled = true;
  // The first root has no excludes, and both texts for this value omit them, so a missing list
  // must load as an empty one.
  BackupConfig full{true, "h", "s", "l", "d", {{"1", "a", "/a", {}}, {"2", "b", "/b", {"x"}}}};
  struct Case {
    const char* text;
    BackupConfig want;
  } cases[] = {
      {"{}", def},
      {R"({"enabled":true})", only_on},
      {R"({"enabled":true,"zz":{"a":[1,{"b":null}]},"yy":[1,2]})", only_on},
      {"{\"enabled\":true}  \r\n\t", only_on},
      {R"({"enabled":true,"target_host":"h","target_share":"s","target_label":"l","my_device":"d","roots":[{"id":"1","name":"a","path":"/a","extra":1},{"excludes":["x"],"path":"/b","name":"b","id":"2"}]})",
       full},
      {R"([true,"h","s","l","d",[["1","a","/a"],["2","b","/b",["x"]]]])", full},
      // every one of these loses the whole record
      {R"({"enabled":"true"})", def},
      {R"({"enabled":1})", def},
      {R"({"target_host":null})", def},
      {R"({"roots":[],"roots":[]})", def},
      {R"({"roots":[{"id":"1","name":"a","path":"/a"},{"id":"2","name":"b"}]})", def},
      {R"({"enabled":true} x)", def},
      {"\xEF\xBB\xBF{\"enabled\":true}", def},
      {R"({"enabled":true)", def},
      {R"([true,"h","s","l","d",[],1])", def},
  };
  for (const Case& c : cases) {
    write(f, c.text);
    EXPECT_EQ(load_backup_config(f), c.want) << c.text;
  }
  // A missing file loads as the defaults, just like an unreadable record.
  EXPECT_EQ(load_backup_config(dir.path() + "/none.json"), def);
}

TEST(BackupSettings, SavesIndentedAtomicallyAndLoadsBackEqual) {
  TempDir dir;
  // Neither new nor new/folder exists yet, so the save has to make both.
  const std::string f = dir.path() + "/new/folder/backup_config.json";
  BackupConfig empty;
  ASSERT_TRUE(save_backup_config_to(f, empty));
  EXPECT_EQ(*read_file(f),
            "{\n  \"enabled\": false,\n  \"target_host\": \"\",\n  \"target_share\": \"\",\n  \"target_label\": \"\",\n"
            "  \"my_device\": \"\",\n  \"roots\": []\n}");
  // The values cover non-ASCII text, quotes, backslashes and a tab. The expected file keeps the
  // UTF-8 as it is and escapes the other three.
  BackupConfig c{true,        "fd2f::1",  "백업",
                 "NAS \"1\"", "C:\\PC\t", {{"r1", "사진", "C:\\Users\\a", {"x", "y"}}, {"r2", "b", "/b", {}}}};
  ASSERT_TRUE(save_backup_config_to(f, c));
  EXPECT_EQ(
      *read_file(f),
      "{\n  \"enabled\": true,\n  \"target_host\": \"fd2f::1\",\n  \"target_share\": \"백업\",\n"
      "  \"target_label\": \"NAS \\\"1\\\"\",\n  \"my_device\": \"C:\\\\PC\\t\",\n  \"roots\": [\n    {\n"
      "      \"id\": \"r1\",\n      \"name\": \"사진\",\n      \"path\": \"C:\\\\Users\\\\a\",\n      \"excludes\": [\n"
      "        \"x\",\n        \"y\"\n      ]\n    },\n    {\n      \"id\": \"r2\",\n      \"name\": \"b\",\n"
      "      \"path\": \"/b\",\n      \"excludes\": []\n    }\n  ]\n}");
  EXPECT_EQ(load_backup_config(f), c);
  // Nothing but the file is left in the folder.
  size_t n = 0;
  // Each regular file adds 1, so a leftover temporary file would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/new/folder")) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);
  // A folder that cannot be made is reported and nothing is written.
  write(dir.path() + "/plain", "x");
  // "plain" is a regular file, so no folder can be made below it. Unlike a permission bit, this
  // also stops root.
  EXPECT_FALSE(save_backup_config_to(dir.path() + "/plain/sub/backup_config.json", c));
}

TEST(BackupIndex, LinesEscapesAndFields) {
  // The path holds the characters that get a backslash escape, plus the control byte 0x01, which
  // is written raw.
  IndexRow r{"r\"1", "a\\b\n\r\t\x01/c.txt", 12, -5, 1700000000000, "NAS"};
  EXPECT_EQ(
      index_row_line(r),
      "{\"r\":\"r\\\"1\",\"p\":\"a\\\\b\\n\\r\\t\x01/c.txt\",\"s\":12,\"m\":-5,\"u\":1700000000000,\"d\":\"NAS\"}");
  // The key joins root, path, size and mtime with "|" in their unescaped form; upload time and
  // destination are not part of it.
  EXPECT_EQ(index_row_key(r), "r\"1|a\\b\n\r\t\x01/c.txt|12|-5");
  // An unknown escape such as \q loses its backslash and keeps the letter, and a lone backslash at
  // the end is dropped.
  EXPECT_EQ(unescape_index_text("a\\qb\\\\c\\"), "aqb\\c");
  struct F {
    const char* line;
    const char* key;
    std::optional<int64_t> num;
  } nums[] = {{R"({"s":12})", "\"s\":", 12},
              {R"({"s":-3})", "\"s\":", -3},
              {R"({"s": 12})", "\"s\":", std::nullopt},
              {R"({"s":"12"})", "\"s\":", std::nullopt},
              {R"({"s":+1})", "\"s\":", std::nullopt},
              {R"({"s":1-2})", "\"s\":", std::nullopt},
              {R"({"s":99999999999999999999})", "\"s\":", std::nullopt}};
  // A number must follow the colon directly, with at most a leading minus. The last case exceeds
  // the int64_t range and must give nullopt, not a wrapped value.
  for (const F& f : nums) EXPECT_EQ(index_int_field(f.line, f.key), f.num) << f.line;
  // The field comes back still escaped: the quote after the backslash does not end it, and turning
  // \" into a quote is left to unescape_index_text.
  EXPECT_EQ(index_text_field(R"({"p":"a\"b"})", "\"p\":"), std::optional<std::string>("a\\\"b"));
  EXPECT_EQ(index_text_field(R"({"p": "a"})", "\"p\":"), std::nullopt);
  EXPECT_EQ(index_text_field(R"({"p":"a)", "\"p\":"), std::nullopt);
}

TEST(BackupIndex, LoadKeepsTheLastLineOfEachFileAndCountsWhatItCannotRead) {
  TempDir dir;
  const std::string f = dir.path() + "/backup_index.jsonl";
  write(f,
        "{\"r\":\"1\",\"p\":\"a\",\"s\":1,\"m\":2,\"u\":3,\"d\":\"x\"}\r\n"
        "\n   \n"
        "{\"r\":\"1\",\"p\":\"a\",\"s\":1,\"m\":2,\"u\":9,\"d\":\"y\"}\n"
        "{\"r\":\"1\",\"p\":\"b\",\"s\":\"1\",\"m\":2,\"u\":3}\n"  // quoted number
        "{\"r\":\"1\",\"p\":\"c\",\"s\":5,\"m\":6,\"u\":7\n"       // cut after u: no dest
        "{\"r\":\"2\",\"p\":\"a\",\"s\": 1,\"m\":2,\"u\":3}\n"     // space after the colon
        "{\"r\":\"1\",\"p\":\"\xff\",\"s\":1,\"m\":2,\"u\":3}\n"   // not UTF-8: reading stops
        "{\"r\":\"1\",\"p\":\"z\",\"s\":1,\"m\":2,\"u\":3}\n");
  UploadIndex idx = load_backup_index(f);
  // Five lines count: the two for "a", then "b", "c" and the one of root 2. Blank lines do not
  // count, and reading ends at the invalid byte, so "z" is never seen. The quoted size and the
  // space after the colon make the two unreadable ones.
  EXPECT_EQ(idx.lines, 5u);
  EXPECT_EQ(idx.unreadable, 2u);
  ASSERT_EQ(idx.rows.size(), 2u);
  // Both "a" lines share one slot key, so the later one with upload time 9 and destination "y"
  // replaces the first.
  EXPECT_EQ(idx.rows.at(index_slot_key("1", "a")), (IndexRow{"1", "a", 1, 2, 9, "y"}));
  EXPECT_EQ(idx.rows.at(index_slot_key("1", "c")), (IndexRow{"1", "c", 5, 6, 7, ""}));
  EXPECT_TRUE(index_contains(idx, "1", "a", 1, 2));
  // Same file and size but another mtime: the index does not contain that version, so root and
  // path alone are not enough.
  EXPECT_FALSE(index_contains(idx, "1", "a", 1, 3));
  EXPECT_FALSE(index_contains(idx, "2", "a", 1, 2));
  EXPECT_EQ(load_backup_index(dir.path() + "/none").rows.size(), 0u);
}

TEST(BackupIndex, AppendAndCompactionKeepOneRowPerFile) {
  TempDir dir;
  const std::string f = dir.path() + "/Torvane/backup_index.jsonl";
  // The Torvane folder does not exist yet. Loading gives an empty index, and the first append must
  // create the folder.
  UploadIndex idx = load_backup_index(f);
  // Edits of one file: each append is a line, but the index holds one row, the newest.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(append_index_row(idx, {"1", "doc.txt", uint64_t(i), i, 100 + i, "NAS"}));
  EXPECT_EQ(idx.rows.size(), 1u);
  auto compacted = compact_backup_index(idx);  // 3 lines for 1 row: not needed
  ASSERT_TRUE(compacted) << compacted.error();
  // The result has two layers: the assertion above checks that the call succeeded, this one that
  // it chose not to rewrite.
  EXPECT_FALSE(*compacted);
  // The fourth line for a single row tips the balance: 3 lines for 1 row stay, 4 lines for 1 row
  // are rewritten.
  ASSERT_TRUE(append_index_row(idx, {"1", "doc.txt", 4, 4, 104, "NAS"}));
  compacted = compact_backup_index(idx);
  ASSERT_TRUE(compacted) << compacted.error();
  EXPECT_TRUE(*compacted);
  EXPECT_EQ(*read_file(f), "{\"r\":\"1\",\"p\":\"doc.txt\",\"s\":4,\"m\":4,\"u\":104,\"d\":\"NAS\"}\n");
  // The line count must follow the rewrite, since the next decision to compact depends on it.
  EXPECT_EQ(idx.lines, 1u);
  EXPECT_FALSE(std::filesystem::exists(f + ".tmp"));
  UploadIndex again = load_backup_index(f);
  EXPECT_TRUE(index_contains(again, "1", "doc.txt", 4, 4));
  EXPECT_EQ(again.rows.size(), 1u);
  // A file of unreadable lines only is rewritten empty.
  write(f, "x\ny\nz\nw\n");
  // Four lines and no rows, so there is nothing to keep.
  UploadIndex bad = load_backup_index(f);
  compacted = compact_backup_index(bad);
  ASSERT_TRUE(compacted) << compacted.error();
  EXPECT_TRUE(*compacted);
  EXPECT_EQ(*read_file(f), "");
  // A rewrite that cannot write its temporary file fails with the reason and changes nothing.
  write(f, "x\ny\nz\nw\n");
  UploadIndex stuck = load_backup_index(f);
  // A directory under the temporary name makes opening it for writing fail, even for root.
  std::filesystem::create_directory(f + ".tmp");
  compacted = compact_backup_index(stuck);
  EXPECT_FALSE(compacted);
  EXPECT_FALSE(compacted.error().empty());
  EXPECT_EQ(*read_file(f), "x\ny\nz\nw\n");
  // The count still matches the untouched file.
  EXPECT_EQ(stuck.lines, 4u);
  // A failed append keeps the row in memory.
  UploadIndex ro = load_backup_index(dir.path() + "/plain/backup_index.jsonl");
  write(dir.path() + "/plain", "x");
  EXPECT_FALSE(append_index_row(ro, {"1", "a", 1, 1, 1, ""}));
  EXPECT_TRUE(index_contains(ro, "1", "a", 1, 1));
  // The line is counted although it did not reach the disk.
  EXPECT_EQ(ro.lines, 1u);
}

TEST(BackupIndex, QueryFollowsTheFileAsItIsAppendedRewrittenAndRemoved) {
  TempDir dir;
  const std::string f = dir.path() + "/backup_index.jsonl";
  // Formats each hit as path@size, so a test can tell which version of a row the query returned.
  // At most 10 rows are asked for.
  auto paths = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& r : query_backup_index_in(dir.path(), q, 10)) out.push_back(r.path + "@" + std::to_string(r.size));
    return out;
  };
  EXPECT_TRUE(paths("").empty());
  UploadIndex idx = load_backup_index(f);
  ASSERT_TRUE(append_index_row(idx, {"1", "Photos/Beach.JPG", 1, 1, 101, "NAS"}));
  // Matching ignores case and accepts part of the path.
  EXPECT_EQ(paths("beach"), std::vector<std::string>{"Photos/Beach.JPG@1"});
  // A query reads an append made after the last one, newest first.
  ASSERT_TRUE(append_index_row(idx, {"1", "Photos/Beach2.jpg", 2, 2, 102, "NAS"}));
  EXPECT_EQ(paths("BEACH"), (std::vector<std::string>{"Photos/Beach2.jpg@2", "Photos/Beach.JPG@1"}));
  // A rewrite renamed over it, then the file gone.
  for (int i = 3; i <= 8; ++i)
    ASSERT_TRUE(append_index_row(idx, {"1", "Photos/Beach2.jpg", uint64_t(i), i, 100 + i, "NAS"}));
  // The file now has 8 lines for 2 rows: one for Beach.JPG and seven for Beach2.jpg, sizes 2 to 8.
  auto compacted = compact_backup_index(idx);
  ASSERT_TRUE(compacted) << compacted.error();
  ASSERT_TRUE(*compacted);
  // Only the newest version may show. A query still relying on what it read before the rewrite
  // would give size 2.
  EXPECT_EQ(paths("beach2"), std::vector<std::string>{"Photos/Beach2.jpg@8"});
  std::filesystem::remove(f);
  // Rows from earlier queries must not outlive the file.
  EXPECT_TRUE(paths("beach").empty());
}
