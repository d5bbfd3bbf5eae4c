/*
 * Decides whether a tool call of an engine is allowed, refused or put to the user. judge() takes
 * the command out of the tool input, then applies the checks in a fixed order: forbidden commands,
 * the path guard, the fetch check and last the two signature tables, where the first hit ends the
 * matter. The path guard compares paths both as written and as they resolve on disk. The tables
 * are built once and fill a shared keyword list, which must be complete before the first command
 * is scanned, so scans go through present().
 */
#include "app/chat/engines/rule_gate.h"

#include <QRegularExpression>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::app {

namespace {

using json = nlohmann::json;

// Matching ignores case throughout, so the tables can spell commands in their usual form.
// optimize() compiles the pattern now rather than during a match.
QRegularExpression re(const QString& pattern) {
  QRegularExpression r(pattern, QRegularExpression::CaseInsensitiveOption);
  r.optimize();
  return r;
}

// One way a signature matches: `head` alone, or `head` and then `tail` starting on the same line
// after it, at most `window` characters after the head's end (-1: anywhere on the line). The
// second form stands for "head[^\r\n]*tail" or "head[^\r\n]{0,window}?tail" and is searched in
// linear time: a tail found once serves every later head before it, and heads that cannot reach
// it are skipped. `words` are the lower-case words one of which the text must hold for the
// piece to match at all (the heads' literal words), so most pieces are never searched.
struct Piece {
  QRegularExpression head;
  std::optional<QRegularExpression> tail;
  int window = -1;
  std::vector<int> words;      // indices in keywords()
  std::vector<int> tailWords;  // likewise for the tail: one of them must be there too
};

// The label is what a verdict reports as detected; one matching piece is enough for the signature.
struct Sig {
  QString label;
  std::vector<Piece> pieces;
};

// Every word a piece can ask for, each once.
std::vector<std::string>& keywords() {
  static std::vector<std::string> words;
  return words;
}

// A word used by several pieces gets a single index: "push" serves both the git and the package
// signatures. The indices stay valid because words are only appended.
std::vector<int> indicesOf(std::initializer_list<const char*> words) {
  std::vector<int> out;
  for (const char* w : words) {
    auto& all = keywords();
    auto it = std::find(all.begin(), all.end(), w);
    if (it == all.end()) it = all.insert(all.end(), w);
    out.push_back(static_cast<int>(it - all.begin()));
  }
  return out;
}

// The words must cover every alternative of the pattern. An alternative whose literal word is not
// listed is never tried on a text that holds none of the others.
Piece one(const QString& p, std::initializer_list<const char*> words) {
  return Piece{re(p), std::nullopt, -1, indicesOf(words), {}};
}
// An empty tailWords list puts no condition on the tail; the pattern itself then decides.
Piece pair(const QString& head, const QString& tail, std::initializer_list<const char*> words, int window = -1,
           std::initializer_list<const char*> tailWords = {}) {
  return Piece{re(head), re(tail), window, indicesOf(words), indicesOf(tailWords)};
}

// The text in ASCII lower case, other characters as 0x80; the few that fold to an ASCII letter
// under case-insensitive matching (KELVIN SIGN, LONG S, the Turkish i's) as that letter.
std::string foldedAscii(const QString& s) {
  // One byte per UTF-16 unit, preset to a value no keyword contains. Folding too much only costs a
  // needless search, while folding too little would make matches() skip a piece that fits.
  std::string out(static_cast<size_t>(s.size()), '\x80');
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    char& o = out[static_cast<size_t>(i)];
    if (c < 0x80) {
      o = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x212A) {
      o = 'k';
    } else if (c == 0x017F) {
      o = 's';
    } else if (c == 0x0130 || c == 0x0131) {
      o = 'i';
    }
  }
  return out;
}

qsizetype lineBreakFrom(const QString& s, qsizetype from) {
  for (qsizetype i = from; i < s.size(); ++i) {
    if (s[i] == QLatin1Char('\n') || s[i] == QLatin1Char('\r')) return i;
  }
  return s.size();
}

// With "ab\ncd" and position 4 the result is 3, the index of "c"; on the first line it is 0.
qsizetype lineStartOf(const QString& s, qsizetype at) {
  for (qsizetype i = std::min(at, s.size()) - 1; i >= 0; --i) {
    if (s[i] == QLatin1Char('\n') || s[i] == QLatin1Char('\r')) return i + 1;
  }
  return 0;
}

// Which keywords a folded text holds, found in one pass: a position is compared with the
// words that begin with its two characters only.
std::vector<bool> keywordsIn(const std::string& folded) {
  // pairs is a bitmap with one bit for each possible two-byte start, so most text positions are
  // dismissed without a map lookup. "rm" has the key 0x726D = 29293, which is bit 45 of word 457.
  struct Index {
    std::vector<uint64_t> pairs = std::vector<uint64_t>(65536 / 64, 0);
    std::map<uint16_t, std::vector<int>> byPair;
  };
  // Built once, on the first call. A keyword added later would never be found, and pieces that
  // depend on it would stay silent. Every keyword needs at least two characters, as the key is
  // made from the first two.
  static const Index index = [] {
    Index x;
    const auto& all = keywords();
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
      const auto key = static_cast<uint16_t>(static_cast<uint8_t>(all[i][0]) << 8 | static_cast<uint8_t>(all[i][1]));
      x.pairs[key / 64] |= uint64_t{1} << (key % 64);
      x.byPair[key].push_back(i);
    }
    return x;
  }();
  std::vector<bool> found(keywords().size(), false);
  const size_t n = folded.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto key = static_cast<uint16_t>(static_cast<uint8_t>(folded[i]) << 8 | static_cast<uint8_t>(folded[i + 1]));
    if (!(index.pairs[key / 64] >> (key % 64) & 1)) continue;
    for (int k : index.byPair.at(key)) {
      const std::string& w = keywords()[static_cast<size_t>(k)];
      if (!found[static_cast<size_t>(k)] && n - i >= w.size() && folded.compare(i, w.size(), w) == 0) {
        found[static_cast<size_t>(k)] = true;
      }
    }
  }
  return found;
}

// Example: "git log\ngit push" with head git, tail push and window 80. The first head ends at 3,
// the tail starts at 12 and the line breaks at 7, so the tail is out of reach. The search resumes
// at 8, the start of the tail's line. The head found there ends at 11, the same tail is reused,
// and 12 lies within the limit of 16.
bool matches(const Piece& p, const QString& text, const std::vector<bool>& present) {
  const auto held = [&](const std::vector<int>& words) {
    return words.empty() ||
           std::any_of(words.begin(), words.end(), [&](int k) { return present[static_cast<size_t>(k)]; });
  };
  if (!held(p.words) || !held(p.tailWords)) return false;
  if (!p.tail) return p.head.match(text).hasMatch();
  qsizetype from = 0;
  qsizetype tail = -1;               // the first tail's start after the last head it was searched from
  qsizetype brkFrom = -1, brk = -1;  // the line break after `brkFrom`
  while (from <= text.size()) {
    const QRegularExpressionMatch h = p.head.match(text, from);
    if (!h.hasMatch()) return false;
    const qsizetype end = h.capturedEnd();
    // The known tail is searched again only when the current head ends after its start; until then
    // it is still the first one that follows.
    if (tail < end) {
      const QRegularExpressionMatch t = p.tail->match(text, end);
      // No tail after this head: none after any later head either.
      if (!t.hasMatch()) return false;
      tail = t.capturedStart();
    }
    if (brk < end || brkFrom > end) {
      brk = lineBreakFrom(text, end);
      brkFrom = end;
    }
    // The window counts from the head's end to the tail's start: a head ending at 3 with a window
    // of 80 accepts a tail starting at 83 at the latest, and never one past the line break.
    const qsizetype limit = p.window < 0 ? brk : std::min(brk, end + p.window);
    if (tail <= limit) return true;
    // The next head that can reach the tail lies on the tail's line and, with a window, close
    // before it.
    qsizetype next = end;
    if (tail > brk) next = std::max(next, lineStartOf(text, tail));
    // The bracket is the length of the head just matched, so this is the earliest start from which
    // a head of that length reaches the tail. A windowed piece therefore needs a head of constant
    // length, such as git.
    if (p.window >= 0) next = std::max(next, tail - p.window - (end - h.capturedStart()));
    // Moving at least one character past the last head's start guarantees that the loop ends.
    from = std::max(next, h.capturedStart() + 1);
  }
  return false;
}

// The first signature that matches gives the label, so the order matters when a command fits
// several. Keywords are written in lower case because they are compared with the folded text:
// "stop" finds Stop-Service. Building the table also registers its keywords, as a side effect that
// present() needs.
const std::vector<Sig>& destructiveSigs() {
  static const std::vector<Sig> sigs = {
      {QStringLiteral("파일 삭제(rm)"), {one(QStringLiteral(R"((?:^|[;&|(\s])rm\s+(?:-{1,2}[\w-]+\s+)*\S)"), {"rm"})}},
      {QStringLiteral("파일 삭제(PowerShell)"),
       {one(QStringLiteral(R"(\b(?:Remove-Item|del|erase|rd|rmdir|Clear-Content|Remove-ItemProperty)\b)"),
            {"remove-item", "del", "erase", "rd", "rmdir", "clear-content"})}},
      {QStringLiteral("폴더 훑어 삭제"),
       {pair(QStringLiteral(R"(\bfind\b)"), QStringLiteral(R"((?:\s-delete\b|-exec\s+rm\b))"), {"find"}, -1,
             {"-delete", "-exec"})}},
      {QStringLiteral("git 작업물 버리기"),
       {pair(QStringLiteral(R"(\bgit\b)"),
             QStringLiteral(
                 R"((?:reset\s+--hard|clean\s+-\w*f|checkout\s+--\s|restore\s|branch\s+-D|stash\s+(?:drop|clear)))"),
             {"git"}, 80, {"reset", "clean", "checkout", "restore", "branch", "stash"})}},
      {QStringLiteral("디스크 덮어쓰기"),
       {one(QStringLiteral(R"(\b(?:mkfs(?:\.\w+)?|format\s+[a-z]:|diskpart)\b)"), {"mkfs", "format", "diskpart"}),
        pair(QStringLiteral(R"(\bdd\b)"), QStringLiteral(R"(\bof=)"), {"dd"}, -1, {"of="})}},
      {QStringLiteral("서비스 중지·제거"),
       {one(
           QStringLiteral(
               R"(\b(?:Stop-Service|Remove-Service|net\s+stop|sc(?:\.exe)?\s+(?:stop|delete)|systemctl\s+(?:stop|disable|mask))\b)"),
           {"stop", "delete", "disable", "mask", "remove-service"})}},
      {QStringLiteral("프로그램 제거"),
       {pair(QStringLiteral(R"(\bmsiexec)"), QStringLiteral(R"(\s/x\b)"), {"msiexec"}, -1, {"/x"}),
        one(QStringLiteral(
                R"(\b(?:Uninstall-Package|winget\s+uninstall|choco\s+uninstall|apt(?:-get)?\s+(?:remove|purge)|dnf\s+remove|brew\s+uninstall)\b)"),
            {"uninstall", "remove", "purge"})}},
      {QStringLiteral("DB 파괴"),
       {one(QStringLiteral(R"(\bDROP\s+(?:TABLE|DATABASE|SCHEMA)\b|\bTRUNCATE\s+TABLE\b)"), {"drop", "truncate"})}},
      {QStringLiteral("레지스트리 삭제"), {one(QStringLiteral(R"(\breg(?:\.exe)?\s+delete\b)"), {"delete"})}},
  };
  return sigs;
}

// Same layout as destructiveSigs(). A keyword may be a shared beginning: "--post-" stands for both
// --post-data and --post-file, and "-t" finds -T because the text is folded.
const std::vector<Sig>& outboundSigs() {
  static const std::vector<Sig> sigs = {
      {QStringLiteral("git push"), {pair(QStringLiteral(R"(\bgit\b)"), QStringLiteral(R"(\bpush\b)"), {"push"}, 80)}},
      {QStringLiteral("gh 발행"),
       {one(
           QStringLiteral(
               R"(\bgh\s+(?:pr|release|issue|gist|repo|workflow)\s+(?:create|edit|comment|upload|publish|delete|run)\b)"),
           {"gh"})}},
      {QStringLiteral("gh api 변경"),
       {pair(QStringLiteral(R"(\bgh\s+api\b)"), QStringLiteral(R"((?:-X\s*|--method[= ])(?:POST|PUT|PATCH|DELETE))"),
             {"gh"}, -1, {"-x", "--method"})}},
      {QStringLiteral("scp/sftp 전송"),
       {one(QStringLiteral(R"(\b(?:scp|sftp|lftp|ncftpput)\b)"), {"scp", "sftp", "lftp", "ncftpput"})}},
      {QStringLiteral("rsync 원격 전송"),
       {pair(QStringLiteral(R"(\brsync\b)"), QStringLiteral(R"(\s(?:rsync://|[\w.\-]+@[\w.\-]+:|[\w.\-]{2,}::?))"),
             {"rsync"})}},
      {QStringLiteral("curl 업로드/변경"),
       {pair(
           QStringLiteral(R"(\bcurl\b)"),
           QStringLiteral(
               R"((?:\s-T\b|--upload-file|\s-d\b|--data\b|--data-binary|--data-raw|--data-urlencode|\s-F\b|--form\b|(?:-X\s*|--request\s*)(?:POST|PUT|PATCH|DELETE)))"),
           {"curl"}, -1, {"-t", "--upload-file", "-d", "--data", "-f", "--form", "-x", "--request"})}},
      {QStringLiteral("wget 업로드"),
       {pair(QStringLiteral(R"(\bwget\b)"),
             QStringLiteral(R"((?:--post-data|--post-file|--method=(?:POST|PUT|PATCH|DELETE)))"), {"wget"}, -1,
             {"--post-", "--method="})}},
      {QStringLiteral("PowerShell 웹 전송"),
       {pair(QStringLiteral(R"(\bInvoke-(?:RestMethod|WebRequest)\b)"),
             QStringLiteral(R"((?:-Method\s+(?:Post|Put|Patch|Delete)|-InFile\b|-Body\b))"), {"invoke-"}, -1,
             {"-method", "-infile", "-body"})}},
      {QStringLiteral("BITS 업로드"),
       {pair(QStringLiteral(R"(\bStart-BitsTransfer\b)"), QStringLiteral(R"(-TransferType\s+Upload)"),
             {"start-bitstransfer"}, -1, {"-transfertype"})}},
      {QStringLiteral("클라우드 스토리지 업로드"),
       {one(
           QStringLiteral(
               R"(\b(?:aws\s+s3\s+(?:cp|sync|mv)|gsutil\s+(?:cp|rsync)|az\s+storage\s+blob\s+upload|rclone\s+(?:copy|copyto|sync|move))\b)"),
           {"aws", "gsutil", "az", "rclone"})}},
      {QStringLiteral("패키지 배포"),
       {one(
           QStringLiteral(
               R"(\b(?:(?:npm|pnpm|yarn|bun)\s+publish|cargo\s+publish|twine\s+upload|gem\s+push|docker\s+push|(?:flutter|dart)\s+pub\s+publish)\b)"),
           {"publish", "upload", "push"})}},
  };
  return sigs;
}

// The keywords of a command; the tables are built first, so that every word is indexed.
std::vector<bool> present(const QString& command);

// The keyword flags in found must come from the same command, since matches() trusts them to rule
// a piece out.
std::optional<QString> firstMatch(const std::vector<Sig>& sigs, const QString& command,
                                  const std::vector<bool>& found) {
  for (const Sig& s : sigs) {
    for (const Piece& p : s.pieces) {
      if (matches(p, command, found)) return s.label;
    }
  }
  return std::nullopt;
}

std::vector<bool> present(const QString& command) {
  // Both calls are made only to fill keywords(). Without them keywordsIn could freeze its index
  // with the words of one table, and the other table would miss its commands.
  destructiveSigs();
  outboundSigs();
  return keywordsIn(foldedAscii(command));
}

const QRegularExpression& mutatingName() {
  // Matches anywhere in the name, so MultiEdit and apply_patch both count as changing tools.
  static const QRegularExpression r =
      re(QStringLiteral("(write|edit|create|delete|remove|unlink|trash|rename|move|mkdir|append|patch|replace|update|"
                        "save|chmod|copy)"));
  return r;
}

// These keys are tried in this order by commandOf before it looks at other spellings or nested
// values.
constexpr const char* kCommandKeys[] = {"command", "cmd", "script", "commandLine", "code"};
// Both ends of a copy or move are listed, so pathGuardVerdict tests the source as well as the
// destination.
constexpr const char* kPathKeys[] = {"file_path",   "filePath",      "path",         "paths",       "file_paths",
                                     "filePaths",   "notebook_path", "notebookPath", "file",        "files",
                                     "target_file", "source",        "source_path",  "destination", "destination_path",
                                     "dest",        "target",        "to",           "from"};
constexpr const char* kContentKeys[] = {"content", "contents", "new_string", "newString", "edits", "replacements"};

bool exemptFromPathGuard(const QString& tool) {
  static const QStringList names = {"TodoWrite",    "ExitPlanMode", "WebSearch", "WebFetch", "Task",           "Skill",
                                    "SlashCommand", "BashOutput",   "KillShell", "KillBash", "AskUserQuestion"};
  return names.contains(tool);
}

QString text(const json& v) { return QString::fromStdString(v.get<std::string>()); }

// A key that names a command in any spelling: "shell_command", "commandLine", "CommandLine", ...
bool isCommandKey(const std::string& key) {
  // Entries in the list below must be lower case without separators, because that is the form the
  // key is brought to.
  std::string folded;
  for (char c : key) {
    if (c != '_' && c != '-') folded += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  static const char* const names[] = {"command", "cmd",          "script",   "commandline",
                                      "code",    "shellcommand", "commands", "cmdline"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return folded == n; });
}

// A command given as a text or as a list of words (lists of lists joined likewise).
QString commandTextOf(const json& v, int depth = 0) {
  // Joining with spaces lets the signatures see a command split into words: the list "git",
  // ["push", "origin"] becomes "git push origin". Other kinds, such as numbers, add nothing.
  if (v.is_string()) return text(v);
  if (!v.is_array() || depth > 4) return {};
  QStringList words;
  for (const json& e : v) {
    const QString w = commandTextOf(e, depth + 1);
    if (!w.isEmpty()) words << w;
  }
  return words.join(QLatin1Char(' '));
}

// The first command named anywhere in the input: the plain keys first, then any command-like key,
// then inside nested objects and lists.
QString nestedCommand(const json& v, int depth) {
  if (depth > 8) return {};
  if (v.is_array()) {
    for (const json& e : v) {
      const QString c = nestedCommand(e, depth + 1);
      if (!c.trimmed().isEmpty()) return c;
    }
    return {};
  }
  if (!v.is_object()) return {};
  // All command-like keys of this level are tried before any nested value. A blank command is
  // passed over, so it cannot hide a real one further on.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!isCommandKey(it.key())) continue;
    const QString c = commandTextOf(*it);
    if (!c.trimmed().isEmpty()) return c;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_object() && !it->is_array()) continue;
    const QString c = nestedCommand(*it, depth + 1);
    if (!c.trimmed().isEmpty()) return c;
  }
  return {};
}

const QRegularExpression& searchName() {
  // "ls" has to be the whole name, as it also occurs inside words such as "tools"; the other words
  // match anywhere.
  static const QRegularExpression r = re(QStringLiteral("(glob|grep|search|find|^ls$|list)"));
  return r;
}

bool hasGlobChars(const QString& seg) {
  return std::any_of(seg.begin(), seg.end(), [](QChar c) {
    return c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[') || c == QLatin1Char('{');
  });
}

// A search pattern's fixed folder (the pieces before the first wildcard), under `base` when the
// pattern is relative; none when ".." follows a wildcard, which no fixed folder bounds.
std::optional<QString> patternRoot(const QString& pattern, const QString& base) {
  const QString p = QString(pattern).trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
  const QStringList segs = p.split(QLatin1Char('/'));
  QStringList fixed;
  bool wild = false;
  for (const QString& s : segs) {
    if (!wild && hasGlobChars(s)) wild = true;
    if (wild) {
      if (s == QLatin1String("..")) return std::nullopt;
      continue;
    }
    fixed << s;
  }
  QString root = fixed.join(QLatin1Char('/'));
  if (p.startsWith(QLatin1Char('/'))) return root.isEmpty() ? QStringLiteral("/") : root;
  if (base.trimmed().isEmpty()) return root.isEmpty() ? std::nullopt : std::optional<QString>(root);
  return root.isEmpty() ? base : base + QLatin1Char('/') + root;
}

bool hasRecordSegment(const QString& path) {
  // Whole pieces are compared, without regard to case: "/a/.Torvane/x" counts, "/a/my.torvane"
  // does not.
  const QStringList segs = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
  return std::any_of(segs.begin(), segs.end(), [](const QString& s) {
    return s.trimmed().compare(QLatin1String(".torvane"), Qt::CaseInsensitive) == 0;
  });
}

GateVerdict verdict(GateDecision d, const char* rule, const QString& title, const QString& detected,
                    const QString& subject) {
  return GateVerdict{d, QString::fromLatin1(rule), title, detected, RuleGate::clip(subject)};
}

QStringList normalizedRoots(const QStringList& roots) {
  QStringList out;
  for (const QString& r : roots) {
    const QString n = RuleGate::normalizePath(r);
    if (!n.isEmpty()) out << n;
  }
  return out;
}

bool underAny(const QString& path, const QStringList& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const QString& r) { return RuleGate::isUnder(path, r); });
}

}  // namespace

namespace RuleGate {

const GateVerdict kAllow{};

QString commandOf(const json& toolInput) {
  if (!toolInput.is_object()) return {};
  // Only plain text is accepted here; a command given as a list of words is picked up by
  // nestedCommand below.
  for (const char* k : kCommandKeys) {
    auto it = toolInput.find(k);
    if (it == toolInput.end() || !it->is_string()) continue;
    const QString v = text(*it);
    if (!v.trimmed().isEmpty()) return v;
  }
  return nestedCommand(toolInput, 0);
}

// The order follows kPathKeys, not the input. pathGuardVerdict uses the first entry as the base
// for relative patterns.
QStringList pathsOf(const json& toolInput) {
  QStringList out;
  if (!toolInput.is_object()) return out;
  for (const char* k : kPathKeys) {
    auto it = toolInput.find(k);
    if (it == toolInput.end()) continue;
    if (it->is_string()) {
      out << text(*it);
    } else if (it->is_array()) {
      for (const json& e : *it) {
        if (e.is_string()) out << text(e);
      }
    }
  }
  return out;
}

bool isMutatingTool(const QString& toolName, const json& toolInput) {
  if (mutatingName().match(toolName).hasMatch()) return true;
  if (!toolInput.is_object()) return false;
  // A tool with a neutral name still counts as changing when its input carries new content.
  // Presence of the key is enough, whatever its value.
  return std::any_of(std::begin(kContentKeys), std::end(kContentKeys),
                     [&](const char* k) { return toolInput.contains(k); });
}

// Works on the text alone and never touches the disk, so links are not followed; realPath does
// that. A blank path stays empty even with a cwd, and pathGuardVerdict refuses it.
QString normalizePath(const QString& path, const QString& cwd) {
  QString p = path.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (p.isEmpty()) return {};
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
  // A path with a drive letter is taken as absolute and is not put under cwd.
  if (!p.startsWith(QLatin1Char('/')) && !drive.match(p).hasMatch() && !cwd.trimmed().isEmpty()) {
    p = cwd.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/')) + QLatin1Char('/') + p;
  }
  const QStringList segs = p.split(QLatin1Char('/'));
  QStringList out;
  for (qsizetype i = 0; i < segs.size(); ++i) {
    const QString& s = segs[i];
    if (s == QLatin1String(".") || (s.isEmpty() && i > 0)) continue;
    if (s == QLatin1String("..")) {
      // The first piece of an absolute path is the empty text before its slash and is kept, so
      // ".." cannot climb above the root: "/a/../../b" gives "/b".
      if (out.size() > 1) out.removeLast();
      continue;
    }
    out << s;
  }
  QString joined = out.join(QLatin1Char('/'));
  if (joined.isEmpty() && p.startsWith(QLatin1Char('/'))) joined = QStringLiteral("/");
  while (joined.size() > 1 && joined.endsWith(QLatin1Char('/'))) joined.chop(1);
  return joined;
}

bool isUnder(const QString& path, const QString& root) {
  if (path.isEmpty() || root.isEmpty()) return false;
  if (path == root) return true;
  // The added slash keeps "/data/ab" from counting as under "/data/a". The root "/" already ends
  // with one.
  const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
  return path.startsWith(prefix);
}

// Walks the path piece by piece and follows links on the way, where normalizePath only rewrites
// the text. None means the path could not be settled, and pathGuardVerdict treats that as outside
// the allowed folders.
std::optional<QString> realPath(const QString& path, const QString& cwd) {
  QString p = path.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (p.isEmpty()) return std::nullopt;
  if (!p.startsWith(QLatin1Char('/'))) {
    const QString base = cwd.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Without an absolute working folder a relative path has no fixed meaning, so there is no
    // result.
    if (!base.startsWith(QLatin1Char('/'))) return std::nullopt;
    p = base + QLatin1Char('/') + p;
  }
  QString cur;  // resolved so far, without a trailing slash ("" is the root)
  bool missing = false;
  for (const QString& seg : p.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (seg == QLatin1String(".")) continue;
    if (seg == QLatin1String("..")) {
      // cur already has its links resolved, so ".." leaves the folder a link leads to, not the one
      // that holds the link. "/a/b" becomes "/a", and at the root nothing is removed.
      cur.truncate(std::max<qsizetype>(0, cur.lastIndexOf(QLatin1Char('/'))));
      continue;
    }
    const QString next = cur + QLatin1Char('/') + seg;
    if (missing) {
      cur = next;
      continue;
    }
    const QByteArray local = next.toLocal8Bit();
    struct stat st {};
    if (::lstat(local.constData(), &st) != 0) {
      // A piece that does not exist yet is accepted, so a file about to be created still gets a
      // path. Other errors, such as a folder that may not be searched, give none.
      if (errno != ENOENT) return std::nullopt;
      missing = true;
      cur = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    char buf[PATH_MAX];
    // Resolves a whole chain of links at once; a link that leads nowhere fails here and gives
    // none.
    if (!::realpath(local.constData(), buf)) return std::nullopt;
    cur = QString::fromLocal8Bit(buf);
    // Keeps the rule that the root is the empty text; otherwise the next piece would be joined
    // with two slashes.
    if (cur == QLatin1String("/")) cur.clear();
  }
  return cur.isEmpty() ? QStringLiteral("/") : cur;
}

bool isEngineSettingsName(const QString& name) {
  static const char* const names[] = {".claude", ".codex", ".gemini", ".agent", ".agents", ".mcp.json"};
  const QString n = name.trimmed();
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char* x) { return n.compare(QLatin1String(x), Qt::CaseInsensitive) == 0; });
}

// Keeps a subject on one line and bounded: a text of 301 characters or more is cut to 300 plus the
// ellipsis.
QString clip(const QString& t) {
  QString s = t;
  s.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  s = s.trimmed();
  if (s.size() > 300) s = s.left(300) + QStringLiteral("…");
  return s;
}

std::optional<QString> destructiveMatch(const QString& command) {
  return firstMatch(destructiveSigs(), command, present(command));
}
std::optional<QString> outboundMatch(const QString& command) {
  return firstMatch(outboundSigs(), command, present(command));
}

namespace {

const QString kOutsideChange = QStringLiteral("내 폴더 밖의 파일은 고치거나 지울 수 없습니다");
const QString kOutsideChangeLabel = QStringLiteral("허용 범위 밖 변경·삭제");

GateVerdict recordFolderRefusal(const QString& subject) {
  return verdict(GateDecision::deny, "public-host-path-guard",
                 QStringLiteral("대화 기록 폴더는 열거나 고칠 수 없습니다"), QStringLiteral("대화 기록 폴더 접근"),
                 subject);
}

GateVerdict outsideRefusal(bool changing, const QString& raw) {
  const QString subject = raw.trimmed().isEmpty() ? QStringLiteral("(빈 경로)") : raw;
  if (changing)
    return verdict(GateDecision::deny, "public-host-path-guard", kOutsideChange, kOutsideChangeLabel, subject);
  return verdict(GateDecision::deny, "public-host-path-guard", QStringLiteral("내 폴더 밖의 파일은 열 수 없습니다"),
                 QStringLiteral("허용 범위 밖 경로"), subject);
}

// Roots as they lead on this system; a root that cannot be resolved keeps its written form.
QStringList realRoots(const QStringList& roots) {
  QStringList out;
  for (const QString& r : roots) {
    const QString n = normalizePath(r);
    if (n.isEmpty()) continue;
    out << realPath(n).value_or(n);
  }
  return out;
}

// The pieces of `path` below the root that holds it.
QStringList piecesBelow(const QString& path, const QStringList& roots) {
  for (const QString& r : roots) {
    if (!isUnder(path, r)) continue;
    // For "/home/u/.claude/x" under the root "/home/u" this gives ".claude" and "x".
    return path.mid(r.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  }
  return {};
}

std::optional<GateVerdict> pathGuardVerdict(const GateInput& in) {
  const QStringList allowed = realRoots(in.allowedRoots);
  // Protected folders are kept in written and in resolved form. The resolved one catches a link
  // that leads into such a folder, the written one a path that names it directly.
  const QStringList guardedLex = normalizedRoots(in.protectedRoots);
  const QStringList guarded = realRoots(in.protectedRoots);
  const bool changing = isMutatingTool(in.toolName, in.toolInput);
  const bool search = searchName().match(in.toolName).hasMatch();
  const QStringList paths = pathsOf(in.toolInput);
  // A changing tool that names no path cannot be checked, so it is refused rather than let
  // through.
  if (changing && paths.isEmpty()) {
    return verdict(GateDecision::deny, "public-host-path-guard", kOutsideChange, kOutsideChangeLabel,
                   QStringLiteral("(경로를 알 수 없는 변경 도구: ") + in.toolName + QLatin1Char(')'));
  }
  // What a search reaches: its named folders, the fixed folder of its patterns, else the working folder.
  QStringList reached = paths;
  const json& ti = in.toolInput;
  std::vector<QString> patterns;
  if (ti.is_object()) {
    if (auto it = ti.find("glob"); it != ti.end() && it->is_string()) patterns.push_back(text(*it));
    // "pattern" is read as a path only for tools with glob in their name; for the others it is
    // left alone, and just the "glob" member counts.
    if (in.toolName.contains(QLatin1String("glob"), Qt::CaseInsensitive)) {
      if (auto it = ti.find("pattern"); it != ti.end() && it->is_string()) patterns.push_back(text(*it));
    }
  }
  // A search without a path is taken to run in the working folder, which must then pass the same
  // checks.
  if (search && paths.isEmpty()) reached << in.cwd;
  const QString base = paths.isEmpty() ? in.cwd : paths.front();
  for (const QString& pat : patterns) {
    if (hasRecordSegment(pat)) return recordFolderRefusal(pat);
    // A relative base is first made absolute with cwd, so the pattern's folder does not depend on
    // it twice.
    const std::optional<QString> root = patternRoot(pat, base.trimmed().startsWith(QLatin1Char('/'))
                                                             ? base
                                                             : normalizePath(base, in.cwd));
    // A pattern with ".." after a wildcard has no folder that could be checked, so it is refused
    // as outside.
    if (!root) return outsideRefusal(changing, pat);
    reached << *root;
  }
  for (const QString& raw : reached) {
    const QString n = normalizePath(raw, in.cwd);
    const std::optional<QString> real = realPath(raw, in.cwd);
    // Protected folders come before the allowed ones, so one that lies inside an allowed folder is
    // still refused, and with its own message.
    if (hasRecordSegment(raw) || (!n.isEmpty() && underAny(n, guardedLex)) || (real && underAny(*real, guarded))) {
      return recordFolderRefusal(raw);
    }
    if (n.isEmpty() || !real || !underAny(*real, allowed)) return outsideRefusal(changing, raw);
    // A search also goes down from its start: with "/data/rec" protected, a search of "/data" is
    // refused although "/data" itself is allowed.
    if (search && std::any_of(guarded.begin(), guarded.end(), [&](const QString& g) { return isUnder(g, *real); })) {
      return recordFolderRefusal(raw);
    }
    if (changing) {
      // Only the pieces below the allowed root are looked at, so a root that itself lies in a
      // folder named like engine settings can still be changed.
      const QStringList pieces = piecesBelow(*real, allowed);
      if (std::any_of(pieces.begin(), pieces.end(), [](const QString& s) { return isEngineSettingsName(s); })) {
        return verdict(GateDecision::deny, "public-host-path-guard", QStringLiteral("AI 엔진 설정은 고칠 수 없습니다"),
                       QStringLiteral("엔진 설정 변경"), raw);
      }
    }
  }
  return std::nullopt;
}

std::optional<GateVerdict> fetchVerdict(const GateInput& in) {
  const bool fetching = in.toolName.contains(QLatin1String("fetch"), Qt::CaseInsensitive);
  if (!fetching || !in.toolInput.is_object()) return std::nullopt;
  // Each of the three members is tested, so an allowed "url" does not excuse a refused "href". The
  // callback must be set; judge() checks that before it calls.
  for (const char* key : {"url", "uri", "href"}) {
    auto it = in.toolInput.find(key);
    if (it == in.toolInput.end() || !it->is_string()) continue;
    const QString url = text(*it);
    if (in.fetchAllowed(url)) continue;
    return verdict(GateDecision::deny, "public-host-path-guard",
                   QStringLiteral("공용 호스트에서는 공개 주소만 가져올 수 있습니다"), QStringLiteral("내부 주소 접근"),
                   url);
  }
  return std::nullopt;
}

}  // namespace

GateVerdict judge(const GateInput& in) {
  const QString command = commandOf(in.toolInput);
  // Comes first, so on such a host no command reaches the rule tables, whatever the rules say.
  if (in.commandsForbidden && !command.isEmpty()) {
    return verdict(GateDecision::deny, "public-host-no-exec",
                   QStringLiteral("공용 호스트에서는 명령을 실행하지 않습니다"), QStringLiteral("명령 실행"), command);
  }
  if (in.pathGuard && !exemptFromPathGuard(in.toolName)) {
    if (std::optional<GateVerdict> v = pathGuardVerdict(in)) return *v;
  }
  if (in.pathGuard && in.fetchAllowed) {
    if (std::optional<GateVerdict> v = fetchVerdict(in)) return *v;
  }
  if (command.isEmpty()) return kAllow;
  // Scanned once and used for both tables. The destructive table comes first, so a command that
  // fits both is reported under that rule.
  const std::vector<bool> found = present(command);
  const std::pair<const char*, const std::vector<Sig>*> tables[] = {{"destructive-confirm", &destructiveSigs()},
                                                                    {"outbound-publish", &outboundSigs()}};
  for (const auto& [id, sigs] : tables) {
    const auto rule = std::find_if(in.rules.begin(), in.rules.end(),
                                   [&](const RuleItem& r) { return r.id == QLatin1String(id) && r.enabled; });
    // A rule that is absent, disabled or set to prompt leaves its whole table unused, and its
    // commands pass this step.
    if (rule == in.rules.end() || rule->enforce == RuleEnforce::prompt) continue;
    if (const std::optional<QString> label = firstMatch(*sigs, command, found)) {
      // Only gate refuses outright; the remaining setting asks the user.
      const GateDecision d = rule->enforce == RuleEnforce::gate ? GateDecision::deny : GateDecision::ask;
      return GateVerdict{d, rule->id, rule->title, *label, clip(command)};
    }
  }
  return kAllow;
}

}  // namespace RuleGate

}  // namespace torvane::app
