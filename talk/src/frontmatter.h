#pragma once
// Front matter of the talk documents: a block of "key: value" lines between two "---" lines
// at the top of a Markdown text. Values are texts or inline lists; no nesting, no escapes.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvane::talk {

using FrontList = std::vector<std::string>;
using FrontValue = std::variant<std::string, FrontList>;

struct FrontMatter {
  std::map<std::string, FrontValue> fields;  // byte order of keys; last occurrence wins
  std::string body;                          // "\n" line endings, ends with "\n" unless empty

  const FrontValue* value(const std::string& key) const;
  // The text of a Text value; nullopt when absent or a List.
  std::optional<std::string> front_text(const std::string& key) const;
  // A List's items; a Text as a one-item list; empty when absent.
  FrontList front_list(const std::string& key) const;
};

// nullopt when the text has no complete block (no opening or no closing "---" line).
std::optional<FrontMatter> parse_front_matter(std::string_view text);

// Builds a document the way the service writes them: "---", "talk: 1", the fields in the
// order they are added (values unescaped, lists as "[a, b]"), "---", then the body.
class FrontMatterWriter {
 public:
  FrontMatterWriter();
  FrontMatterWriter& field(std::string_view key, std::string_view value);
  FrontMatterWriter& list(std::string_view key, const std::vector<std::string>& items);
  // Closes the block and appends the body, adding a line feed when it is empty
  // or does not end with one.
  std::string finish(std::string_view body) const;

 private:
  std::string head_;
};

// `"value"` with every double quote inside replaced by a single quote.
std::string front_quote(std::string_view value);

}  // namespace torvane::talk
