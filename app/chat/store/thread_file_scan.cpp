#include "app/chat/store/thread_file_scan.h"

#include <cstring>

#include "app/core/json_read.h"

namespace torvane::app::chat {
namespace {

// A forward cursor over JSON text; lenient where it only skips (values it does not read are
// checked when they are parsed).
struct Cursor {
  const char* p;
  const char* e;

  [[noreturn]] static void bad() { throw RecordError("malformed thread file"); }
  bool atEnd() const { return p >= e; }
  char peek() const { return p < e ? *p : '\0'; }
  void ws() {
    while (p < e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  void expect(char c) {
    ws();
    if (peek() != c) bad();
    ++p;
  }
  // Past the string that starts at p.
  void skipString() {
    const char* q = p + 1;
    for (;;) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(e - q)));
      if (!q) bad();
      const char* b = q;
      while (b > p + 1 && b[-1] == '\\') --b;
      ++q;
      if ((q - 1 - b) % 2 == 0) break;  // not escaped
    }
    p = q;
  }
  // Past the value that starts at p (after blanks).
  std::string_view value() {
    ws();
    const char* start = p;
    const char c = peek();
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (p < e) {
        const char d = *p;
        if (d == '"') {
          skipString();
          continue;
        }
        ++p;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) bad();
    } else {
      while (p < e && !std::strchr(",}] \t\r\n", *p)) ++p;
      if (p == start) bad();
    }
    return {start, static_cast<size_t>(p - start)};
  }
  // Calls f(key) for each member of the object at p; f reads the member's value.
  template <class F>
  void members(F&& f) {
    items('{', '}', [&] {
      if (peek() != '"') bad();
      const char* k = p;
      skipString();
      std::string_view key(k + 1, static_cast<size_t>(p - k - 2));
      std::string decoded;
      if (key.find('\\') != std::string_view::npos) {
        decoded = json::parse(k, p).get<std::string>();
        key = decoded;
      }
      expect(':');
      f(key);
    });
  }
  // Calls f() with p at each element of the list at p (after blanks); f reads the element.
  template <class F>
  void elements(F&& f) {
    items('[', ']', f);
  }
  // Calls f() with p at each comma-separated item between `open` and `close`.
  template <class F>
  void items(char open, char close, F&& f) {
    expect(open);
    ws();
    if (peek() == close) {
      ++p;
      return;
    }
    for (;;) {
      ws();
      f();
      ws();
      if (peek() != ',') break;
      ++p;
    }
    expect(close);
  }
};

bool isNull(std::string_view v) { return v == "null"; }

// The text after a leading byte order mark, which the JSON parser passes over too.
std::string_view withoutBom(std::string_view bytes) {
  return bytes.substr(0, 3) == "\xEF\xBB\xBF" ? bytes.substr(3) : bytes;
}

QString textOf(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    return QString::fromUtf8(token.data() + 1, static_cast<qsizetype>(token.size() - 2));
  }
  return QString::fromStdString(json::parse(token).get<std::string>());
}

}  // namespace

ThreadFileScan scanThreadFile(std::string_view bytes) {
  ThreadFileScan out;
  bytes = withoutBom(bytes);
  Cursor c{bytes.data(), bytes.data() + bytes.size()};
  c.ws();
  if (c.peek() != '{') throw RecordError("a thread file holds an object");
  c.members([&](std::string_view key) {
    const std::string_view v = c.value();
    if (key == "messages") {
      out.stored = v;
    } else {
      out.fields[std::string(key)] = json::parse(v);
    }
  });
  c.ws();
  if (!c.atEnd()) Cursor::bad();
  if (!out.stored || isNull(*out.stored)) {
    out.stored.reset();
    return out;
  }
  if (out.stored->front() != '[') jr::typeError("messages", "a list");
  out.summary.bytes = static_cast<qsizetype>(out.stored->size());
  // Role and text of each message: enough for the counts, the last role and the preview.
  std::vector<std::string_view> visibleTexts;
  Cursor m{out.stored->data(), out.stored->data() + out.stored->size()};
  m.elements([&] {
    m.ws();
    if (m.peek() != '{') throw RecordError(QStringLiteral("expected a JSON object"));
    ChatRole role = ChatRole::assistant;
    std::string_view text;
    m.members([&](std::string_view key) {
      const std::string_view v = m.value();
      if (key == "role") {
        if (isNull(v)) {
          role = ChatRole::assistant;
        } else if (v.front() == '"') {
          role = roleFromName(textOf(v));
        } else {
          jr::typeError("role", "a text");
        }
      } else if (key == "text") {
        if (isNull(v)) {
          text = {};
        } else if (v.front() == '"') {
          text = v;
        } else {
          jr::typeError("text", "a text");
        }
      }
    });
    ++out.summary.count;
    if (role == ChatRole::system) return;
    ++out.summary.visible;
    out.summary.lastRole = roleName(role);
    visibleTexts.push_back(text);
  });
  for (auto it = visibleTexts.rbegin(); it != visibleTexts.rend() && !out.summary.preview; ++it) {
    if (!it->empty()) out.summary.preview = previewLineOf(textOf(*it));
  }
  return out;
}

std::optional<std::string_view> storedMessagesIn(std::string_view bytes) {
  try {
    bytes = withoutBom(bytes);
    Cursor c{bytes.data(), bytes.data() + bytes.size()};
    std::optional<std::string_view> found;
    c.members([&](std::string_view key) {
      const std::string_view v = c.value();
      if (key == "messages") found = v;
    });
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ChatMessage> readStoredMessages(std::string_view list) {
  std::vector<ChatMessage> out;
  if (isNull(list)) return out;
  Cursor c{list.data(), list.data() + list.size()};
  c.ws();
  if (c.peek() != '[') jr::typeError("messages", "a list");
  c.elements([&] {
    const std::string_view v = c.value();
    out.push_back(ChatMessage::fromJson(json::parse(v)));
  });
  c.ws();
  if (!c.atEnd()) Cursor::bad();
  return out;
}

}  // namespace torvane::app::chat
