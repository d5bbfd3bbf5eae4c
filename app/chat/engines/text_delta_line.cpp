/*
 * Checks one line as JSON while picking out the text of a text delta. claudeTextDelta drives a
 * StrictReader, a cursor over the line's bytes, through three nested members() calls whose
 * callbacks must each consume exactly one value. The callbacks record what they saw in shared
 * flags, and the text is returned only if all of them are set and the line ends there. A false
 * from a value reader may leave the cursor midway, so it has to end the whole read.
 */
#include "app/chat/engines/text_delta_line.h"

namespace torvane::app {
namespace {

// A strict reader of JSON text: whatever it accepts, the full parser accepts and reads alike.
// It gives up (false) on anything else, deep nesting and long numbers included.
class StrictReader {
 public:
  // Points into the caller's bytes without copying them. They are read as unsigned so that the
  // comparisons with 0x80 and above work.
  explicit StrictReader(std::string_view s) : p_(reinterpret_cast<const unsigned char*>(s.data())), e_(p_ + s.size()) {}

  bool atEnd() {
    ws();
    return p_ == e_;
  }
  // On a mismatch only whitespace has been consumed, so a caller can go on to try another
  // character.
  bool eat(char c) {
    ws();
    if (p_ == e_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool peekIs(char c) {
    ws();
    return p_ != e_ && *p_ == static_cast<unsigned char>(c);
  }
  // A string, decoded into `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      // Plain ASCII is appended a run at a time; the loop stops at a quote, a backslash, a control
      // character or a non-ASCII byte.
      const unsigned char* run = p_;
      while (p_ != e_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (out) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      // An unterminated string or a raw control character fails, and `out` may then hold part of
      // the text.
      if (p_ == e_ || *p_ < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ == '\\') {
        if (!escape(out)) return false;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }
  // Any value, read and dropped.
  bool skip(int depth) {
    // Bounds the recursion: depth 32 is still read, 33 is not. Callers start at the level they are
    // already on, so the limit counts from the line's outer object.
    if (depth > 32) return false;
    ws();
    if (p_ == e_) return false;
    switch (*p_) {
      case '"': return string(nullptr);
      case '{': {
        ++p_;
        // The empty object is handled first because the loop demands a key. That also makes
        // {"a":1,} fail after its comma.
        if (eat('}')) return true;
        do {
          if (!string(nullptr) || !eat(':') || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  // Calls f(key) for each member of an object; f reads the value.
  template <class F>
  bool members(F&& f) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string key;
      if (!string(&key) || !eat(':') || !f(key)) return false;
    } while (eat(','));
    return eat('}');
  }

 private:
  void ws() {
    while (p_ != e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool word(std::string_view w) {
    if (static_cast<size_t>(e_ - p_) < w.size() || std::string_view(reinterpret_cast<const char*>(p_), w.size()) != w)
      return false;
    // What follows the word is not checked here: in "truex" the x fails the caller's next eat() or
    // atEnd().
    p_ += w.size();
    return true;
  }
  bool digits() {
    const unsigned char* s = p_;
    while (p_ != e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != s;
  }
  bool number() {
    const unsigned char* s = p_;
    if (p_ != e_ && *p_ == '-') ++p_;
    // A leading zero ends the integer part, so "01" leaves the 1 behind, where no separator or
    // closing bracket is found.
    if (p_ != e_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != e_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return p_ - s <= 15;  // longer ones are left to the full parser
  }
  int hex4() {
    if (e_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }
  bool escape(std::string* out) {
    ++p_;
    if (p_ == e_) return false;
    const unsigned char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (plain) {
      if (out) out->push_back(plain);
      return true;
    }
    int cp = hex4();
    // Refuses bad hex digits and a low surrogate that has no high one before it.
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    // Encoded as UTF-8 by size: U+00E9 becomes C3 A9, U+1F600 becomes F0 9F 98 80.
    if (out) {
      if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return true;
  }
  // One well-formed UTF-8 sequence (no overlong forms, surrogates or values past U+10FFFF).
  bool utf8(std::string* out) {
    const unsigned char c = *p_;
    int more = 0;
    // These bounds apply to the second byte alone. The special leads narrow them: E0 and F0 to bar
    // overlong forms, ED to bar surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The lead byte and `more` others must remain, so having just `more` bytes left means a
    // cut-off sequence.
    if (e_ - p_ <= more) return false;
    for (int i = 1; i <= more; ++i) {
      const unsigned char b = p_[i];
      if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return false;
    }
    if (out) out->append(reinterpret_cast<const char*>(p_), static_cast<size_t>(more + 1));
    p_ += more + 1;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* e_;
};

}  // namespace

std::optional<std::string> claudeTextDelta(std::string_view line) {
  size_t b = 0, e = line.size();
  while (b < e && static_cast<unsigned char>(line[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(line[e - 1]) <= ' ') --e;
  StrictReader r(line.substr(b, e - b));
  // Each wanted key once, each with the value a text delta has; anything else gives up.
  bool type = false, event = false, eventType = false, delta = false, deltaType = false;
  // Doubles as the seen flag for "text", so an empty text is returned as an empty string, not as
  // none.
  std::optional<std::string> text;
  auto exactText = [&r](bool& seen, std::string_view want) {
    std::string v;
    if (seen || !r.peekIs('"') || !r.string(&v) || v != want) return false;
    seen = true;
    return true;
  };
  auto readDelta = [&](const std::string& key) {
    if (key == "type") return exactText(deltaType, "text_delta");
    if (key != "text") return r.skip(3);
    if (text || !r.peekIs('"')) return false;
    text.emplace();
    return r.string(&*text);
  };
  auto readEvent = [&](const std::string& key) {
    if (key == "type") return exactText(eventType, "content_block_delta");
    if (key != "delta") return r.skip(2);
    if (delta || !r.peekIs('{')) return false;
    delta = true;
    return r.members(readDelta);
  };
  const bool ok = r.peekIs('{') && r.members([&](const std::string& key) {
    if (key == "type") return exactText(type, "stream_event");
    if (key != "event") return r.skip(1);
    if (event || !r.peekIs('{')) return false;
    event = true;
    return r.members(readEvent);
  });
  // `event` and `delta` need no test here, since eventType and deltaType can be set only inside
  // those objects.
  if (!ok || !r.atEnd() || !type || !eventType || !deltaType || !text) return std::nullopt;
  return text;
}

}  // namespace torvane::app
