/*
 * Splits a Markdown text with a leading `---` block into a map of fields and a body, and builds
 * such texts. Parsing works on views into the caller's text and copies only what ends up in the
 * result, so a FrontMatter does not depend on its source. For each field the trailing comment is
 * cut before brackets and quotes are interpreted. The writer collects the head line by line and
 * puts values in as they are, so a caller whose value could be misread must quote it first, as
 * front_quote does.
 */
#include "talk/src/frontmatter.h"

#include "common/text_util.h"

namespace torvane::talk {

namespace {

std::string_view trim_end(std::string_view s) {
  std::string_view t = trim_unicode_space(s);
  // The subtraction below needs t to point into s. An empty t need not, so blank input is answered
  // first.
  if (t.empty()) return s.substr(0, 0);
  // trim_unicode_space trims both ends; keep the original start.
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// Lines cut at "\n" (a "\r" right before it goes too); a non-empty rest is one more line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Cuts a "# comment" that follows white space outside quotes.
std::string_view cut_comment(std::string_view v) {
  char quote = 0;
  // True when the previous character was white space. It starts true, so a value that is only `#
  // note` is cut to nothing. `a#b` stays whole, `a #b` becomes `a`, and `"a # b" # c` becomes `"a
  // # b"`.
  bool blank = true;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
        blank = false;
      } else {
        blank = c == ' ' || c == '\t';
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      blank = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
      blank = false;
    } else if (c == '#' && blank) {
      return trim_end(v.substr(0, i));
    } else {
      blank = false;
    }
  }
  return v;
}

bool quoted_pair(std::string_view v) {
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

FrontValue parse_value(std::string_view v) {
  // front() needs a non-empty view. A bare `key:` thus yields an empty text, which is not the same
  // as an absent field.
  if (v.empty()) return std::string();
  // The test sees the raw value, so `[a]` is a list while `"[a]"` is the text `[a]`. `[]` gives an
  // empty list and a lone `[` is a text.
  if (v.front() == '[' && v.size() > 1 && v.back() == ']') {
    FrontList items;
    std::string_view inner = v.substr(1, v.size() - 2);
    size_t pos = 0;
    for (;;) {
      size_t comma = inner.find(',', pos);
      std::string_view piece =
          trim_unicode_space(inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (quoted_pair(piece)) piece = piece.substr(1, piece.size() - 2);
      if (!piece.empty()) items.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    return items;
  }
  if (quoted_pair(v)) return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

}  // namespace

const FrontValue* FrontMatter::value(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::string> FrontMatter::front_text(const std::string& key) const {
  const FrontValue* v = value(key);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

FrontList FrontMatter::front_list(const std::string& key) const {
  const FrontValue* v = value(key);
  if (!v) return {};
  // An empty text also counts as an item: `to:` gives a list holding one empty string, not an
  // empty list.
  if (const auto* s = std::get_if<std::string>(v)) return {*s};
  return std::get<FrontList>(*v);
}

std::optional<FrontMatter> parse_front_matter(std::string_view text) {
  // A UTF-8 byte order mark would otherwise keep the first line from matching `---`.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty() || trim_end(lines[0]) != "---") return std::nullopt;
  FrontMatter fm;
  size_t i = 1;
  for (; i < lines.size(); ++i) {
    // Only white space at the end is ignored here, so an indented `---` does not close the block.
    if (trim_end(lines[i]) == "---") break;
    std::string_view line = trim_unicode_space(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    // The first colon separates, so `at: 12:30` has the key `at` and the value `12:30`.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim_unicode_space(line.substr(0, colon)));
    std::string_view raw = trim_unicode_space(line.substr(colon + 1));
    fm.fields.insert_or_assign(std::move(key), parse_value(cut_comment(raw)));
  }
  // The loop stops on the closing line; reaching the end instead means the block was never closed.
  // The body then starts one line after i.
  if (i >= lines.size()) return std::nullopt;
  for (++i; i < lines.size(); ++i) {
    fm.body.append(lines[i]);
    fm.body += '\n';
  }
  return fm;
}

FrontMatterWriter::FrontMatterWriter() : head_("---\ntalk: 1\n") {}

FrontMatterWriter& FrontMatterWriter::field(std::string_view key, std::string_view value) {
  head_.append(key).append(": ").append(value) += '\n';
  return *this;
}

FrontMatterWriter& FrontMatterWriter::list(std::string_view key, const std::vector<std::string>& items) {
  head_.append(key).append(": [");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) head_ += ", ";
    head_ += items[i];
  }
  head_ += "]\n";
  return *this;
}

// Works on a copy of the head, so the writer stays open and can take more fields or finish again.
// An empty body becomes one blank line.
std::string FrontMatterWriter::finish(std::string_view body) const {
  std::string doc = head_ + "---\n";
  doc.append(body);
  if (body.empty() || body.back() != '\n') doc += '\n';
  return doc;
}

std::string front_quote(std::string_view value) {
  std::string out = "\"";
  // An inner double quote would end the quoted part early for cut_comment: `x" # y` written as
  // `"x" # y"` would be cut to `"x"`. With the replacement it reads back as `x' # y`.
  for (char c : value) out += c == '"' ? '\'' : c;
  out += '"';
  return out;
}

}  // namespace torvane::talk
