/*
 * Reads an engine's output line by line and builds up the state of a turn: reply text, tool
 * actions, model, session id, token counts, errors and the done flag. The JSON parsers skip a line
 * that is not a JSON object, so stray output does no harm to the state. feedLine returns true when
 * a line brought reply text, an action or a closing result; lines that only carry an id, token
 * counts or an error return false. Streamed text gathers in text_, and once resultText_ is set it
 * takes the place of that text in replySoFar. Tool names and inputs are reduced to short labels
 * and details by the helpers at the end.
 */
#include "app/chat/engines/ai_stream_parser.h"

#include <QHash>

#include "app/chat/engines/text_delta_line.h"

namespace torvane::app {
namespace {

// Static, because callers keep a reference to it in place of a missing object.
const Json& emptyObject() {
  static const Json e = Json::object();
  return e;
}

// The text form of the first key that is not missing.
std::optional<QString> firstText(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (auto t = textOf(object, k)) return t;
  }
  return std::nullopt;
}

// Strict: a missing value or one that is not a string never matches.
bool isType(const Json& object, const char* key, const char* want) {
  const Json* v = member(object, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// A missing key gives an empty string, which matches none of the names compared against it, so
// such lines fall through. A value that is not a string is turned into its JSON text instead of
// throwing.
std::string typeOf(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  return jsonText(*v).toStdString();
}

}  // namespace

Json AiAction::toJson() const {
  Json o = Json::object();
  o["tool"] = tool.toStdString();
  o["detail"] = detail.toStdString();
  return o;
}

// A missing key is accepted and leaves that field empty; only a value of the wrong kind fails. A
// number under tool gives the error "AiAction.tool is not a string". The error pointer may be
// null.
std::optional<AiAction> AiAction::fromJson(const Json& object, QString* error) {
  AiAction a;
  for (auto [key, field] : {std::pair{"tool", &a.tool}, std::pair{"detail", &a.detail}}) {
    const Json* v = member(object, key);
    if (!v) continue;
    if (!v->is_string()) {
      if (error) *error = QStringLiteral("AiAction.%1 is not a string").arg(QLatin1String(key));
      return std::nullopt;
    }
    *field = QString::fromStdString(v->get_ref<const std::string&>());
  }
  return a;
}

// A result that is set wins even when it is empty. Text is kept as raw bytes and decoded here as a
// whole, so a character split over two pieces is still read correctly.
QString AiStreamParser::replySoFar() const {
  if (resultText_) return resultText_->trimmed();
  return QString::fromUtf8(text_.data(), static_cast<qsizetype>(text_.size())).trimmed();
}

// ---- Claude Code --------------------------------------------------------------------------

QString ClaudeStreamParser::replySoFar() const {
  if (resultText_) return resultText_->trimmed();
  // text_ holds the finished blocks and partial_ the one still growing, so A followed by a newline
  // in the first and B in the second reads as A and B on two lines.
  std::string all = text_ + partial_;
  return QString::fromUtf8(all.data(), static_cast<qsizetype>(all.size())).trimmed();
}

// The same text arrives up to three times: as deltas, as a whole block in an assistant message,
// and in the final result. Each stage replaces the one before it: deltas fill partial_, the whole
// block moves to text_ and clears partial_, and the result overrides both.
bool ClaudeStreamParser::feedLine(std::string_view raw) {
  // Most lines of a reply are text deltas: they go without a JSON tree.
  if (const std::optional<std::string> delta = claudeTextDelta(raw)) {
    if (delta->empty()) return false;
    partial_ += *delta;
    return true;
  }
  auto line = parseJsonObjectLine(raw);
  if (!line) return false;
  const std::string type = typeOf(*line, "type");
  if (type == "stream_event") {
    const Json* event = objectOf(*line, "event");
    if (!event) return false;
    const std::string et = typeOf(*event, "type");
    if (et == "content_block_start") {
      const Json* block = objectOf(*event, "content_block");
      // A new text block starts from nothing; leftovers of an unfinished block would otherwise
      // stand in front of it. The start of any other block, such as a tool call, leaves the text
      // on screen.
      if (block && isType(*block, "type", "text")) partial_.clear();
      return false;
    }
    // Takes text deltas that the quick path above did not recognise, with the same effect on
    // partial_.
    if (et == "content_block_delta") {
      const Json* delta = objectOf(*event, "delta");
      if (!delta || !isType(*delta, "type", "text_delta")) return false;
      const QString t = textOr(*delta, "text");
      if (t.isEmpty()) return false;
      partial_ += t.toStdString();
      return true;
    }
    return false;
  }
  if (type == "assistant") {
    // A message of the wrong kind counts as missing.
    const Json* message = objectOf(*line, "message");
    if (!message) return false;
    // A message with parent_tool_use_id was produced inside a tool call, and its model is not the
    // one answering the turn. A name that starts with < is passed over as well, so the earlier
    // model stays.
    if (!member(*line, "parent_tool_use_id")) {
      const QString m = textOr(*message, "model");
      if (!m.isEmpty() && !m.startsWith(QLatin1Char('<'))) model_ = m;
    }
    const Json* content = member(*message, "content");
    if (!content || !content->is_array()) return false;
    bool took = false;
    for (const Json& el : *content) {
      if (!el.is_object()) continue;
      const std::string et = typeOf(el, "type");
      if (et == "tool_use") {
        const QString tool = textOr(el, "name", QStringLiteral("tool"));
        const Json* input = objectOf(el, "input");
        // Without an input object the action is still recorded, only with an empty detail.
        actions_.append({tool, summarizeToolInput(tool, input ? *input : emptyObject())});
        took = true;
      } else if (et == "text") {
        // The block is now complete, so the deltas that spelled it out are dropped; kept, they
        // would show the text twice. The newline separates it from the next block.
        text_ += textOr(el, "text").toStdString();
        text_ += '\n';
        partial_.clear();
        took = true;
      }
    }
    return took;
  }
  if (type == "result") {
    // A result line without a result text leaves resultText_ unset, and replySoFar then falls back
    // to text_.
    resultText_ = textOf(*line, "result");
    if (const Json* usage = objectOf(*line, "usage")) {
      inputTokens_ = integerOf(*usage, "input_tokens");
      cachedInputTokens_ = integerOf(*usage, "cache_read_input_tokens");
    }
    partial_.clear();
    done_ = true;
    return true;
  }
  return false;
}

// ---- codex exec --json --------------------------------------------------------------------

bool CodexStreamParser::feedLine(std::string_view raw) {
  auto line = parseJsonObjectLine(raw);
  if (!line) return false;
  const std::string type = typeOf(*line, "type");
  if (type == "thread.started") {
    // This id is the one a later run needs to resume the session.
    if (auto id = textOf(*line, "thread_id")) sessionId_ = id;
    return false;
  }
  // Codex lines come in two shapes, one with an item and one with a msg. Every path inside this
  // block returns, so a line that has an item is never read as a msg.
  if (const Json* item = objectOf(*line, "item")) {
    const QString id = textOr(*item, "id");
    // When both keys are present item_type wins over type.
    const std::string itemType = member(*item, "item_type") ? typeOf(*item, "item_type") : typeOf(*item, "type");
    if (itemType == "agent_message") {
      const QString t = firstText(*item, {"text", "message"}).value_or(QString());
      // An item that has only just started does not count as a reply. Each later message replaces
      // the one before, so the reply is the last agent message and not all of them joined.
      if (t.isEmpty() || type == "item.started") return false;
      resultText_ = t;
      return true;
    }
    const bool command = itemType == "command_execution";
    if (command || itemType == "file_change" || itemType == "patch") {
      // The same item is reported when it starts and again when it completes; the set of ids turns
      // both into one action. An item without an id cannot be recognised again and is added each
      // time.
      if (!id.isEmpty()) {
        if (seenItems_.contains(id)) return false;
        seenItems_.insert(id);
      }
      if (command) {
        actions_.append({QStringLiteral("Bash"), clip(textOr(*item, "command"))});
      } else {
        actions_.append({QStringLiteral("Edit"), clip(firstText(*item, {"changes", "path"}).value_or(QString()))});
      }
      return true;
    }
    return false;
  }
  if (const Json* msg = objectOf(*line, "msg")) {
    const std::string mt = typeOf(*msg, "type");
    if (mt == "agent_message") {
      const QString t = firstText(*msg, {"message", "text"}).value_or(QString());
      if (t.isEmpty()) return false;
      resultText_ = t;
      return true;
    }
    if (mt == "exec_command_begin") {
      QString command;
      // The command may be a list of arguments or a single value. The joined form is for display
      // only: quoting is not restored, so it must not be run again.
      if (const Json* c = member(*msg, "command")) {
        if (c->is_array()) {
          QStringList parts;
          for (const Json& e : *c) parts.append(jsonText(e));
          command = parts.join(QLatin1Char(' '));
        } else {
          command = jsonText(*c);
        }
      }
      actions_.append({QStringLiteral("Bash"), clip(command)});
      return true;
    }
    if (mt == "patch_apply_begin") {
      // Lines of this shape are not checked against seenItems_; only the begin events are read,
      // which gives one action per event.
      actions_.append({QStringLiteral("Edit"), clip(textOr(*msg, "changes"))});
      return true;
    }
    return false;
  }
  return false;
}

// ---- codex app-server ---------------------------------------------------------------------

bool CodexAppServerParser::feedLine(std::string_view raw) {
  auto line = parseJsonObjectLine(raw);
  if (!line) return false;
  const std::string method = typeOf(*line, "method");
  const Json* p = objectOf(*line, "params");
  const Json& params = p ? *p : emptyObject();
  // Marks the end even when the turn carries an error, which then goes to turnError_. The line
  // returns false, so a caller must check done_ after each line and not just after those that
  // return true.
  if (method == "turn/completed") {
    done_ = true;
    if (const Json* turn = objectOf(params, "turn")) {
      if (const Json* error = objectOf(*turn, "error")) {
        // The message may itself be a JSON error body, which apiMessage unwraps to the readable
        // part.
        if (const Json* m = member(*error, "message")) turnError_ = apiMessage(jsonText(*m));
      }
    }
    return false;
  }
  if (method == "turn/failed") {
    std::optional<QString> t;
    if (const Json* e = member(params, "error")) {
      if (e->is_object()) {
        t = textOf(*e, "message");
        if (!t) t = jsonText(*e);
      } else {
        t = jsonText(*e);
      }
    }
    // A failure that gives no reason still sets a text, so turnError_ is never left unset after
    // this event.
    turnError_ = t.value_or(QStringLiteral("turn/failed"));
    return false;
  }
  if (method == "thread/tokenUsage/updated") {
    if (const Json* usage = objectOf(params, "tokenUsage")) {
      // Each update overwrites the counts and does not add to them, so the values of the latest
      // update remain.
      if (const Json* last = objectOf(*usage, "last")) {
        inputTokens_ = integerOf(*last, "inputTokens");
        cachedInputTokens_ = integerOf(*last, "cachedInputTokens");
      }
    }
    return false;
  }
  if (method == "item/started" || method == "item/completed") {
    return feedItem(params, method == "item/started");
  }
  return false;
}

// Reply text is taken at the start and at completion alike, the later text replacing the earlier.
// Commands and file changes are taken at the start only, so that they show while they run.
bool CodexAppServerParser::feedItem(const Json& params, bool started) {
  const Json* item = objectOf(params, "item");
  if (!item) return false;
  const QString id = textOr(*item, "id");
  const std::string type = typeOf(*item, "type");
  if (type == "agentMessage") {
    const QString t = textOr(*item, "text");
    if (t.isEmpty()) return false;
    resultText_ = t;
    return true;
  }
  const bool command = type == "commandExecution";
  // The completed event of a command stops here. The id check below then only has to catch a start
  // that is sent twice.
  if (!started || !(command || type == "fileChange")) return false;
  if (!id.isEmpty()) {
    if (seenItems_.contains(id)) return false;
    seenItems_.insert(id);
  }
  if (command) {
    actions_.append({QStringLiteral("Bash"), clip(textOr(*item, "command"))});
  } else {
    // The path is preferred here, with the changes as fallback; the exec format above tries them
    // the other way round.
    actions_.append({QStringLiteral("Edit"), clip(firstText(*item, {"path", "changes"}).value_or(QString()))});
  }
  return true;
}

// ---- Antigravity --------------------------------------------------------------------------

bool AntigravityStreamParser::feedLine(std::string_view raw) {
  auto line = parseJsonObjectLine(raw);
  if (!line) return false;
  const std::string event = typeOf(*line, "event");
  if (event == "init") {
    // The conversation id also serves as the session id, since resumeArgv passes the session after
    // --conversation.
    conversationId_ = textOf(*line, "conversation_id");
    sessionId_ = conversationId_;
    if (const Json* init = objectOf(*line, "init")) {
      const QString m = textOr(*init, "model");
      if (!m.isEmpty()) model_ = m;
    }
    return false;
  }
  if (event == "step_update") {
    const Json* step = objectOf(*line, "step_update");
    if (!step) return false;
    if (typeOf(*step, "step_type") == "tool") {
      // Step 0 is valid, so -1 stands for a missing index. A step already seen is the same tool
      // call reported again, and a step without an index is added each time.
      const qint64 index = integerOf(*step, "step_index").value_or(-1);
      if (index >= 0) {
        if (seenSteps_.contains(index)) return false;
        seenSteps_.insert(index);
      }
      // The name must be mapped before the input is summarised, because summarizeToolInput chooses
      // its keys by label: run_command becomes Bash, and only then is CommandLine looked up.
      const QString label = antigravityToolLabel(textOr(*step, "tool_name", QStringLiteral("tool")));
      const Json* params = nullptr;
      if (const Json* info = objectOf(*step, "tool_info")) params = objectOf(*info, "parameters");
      actions_.append({label, summarizeToolInput(label, params ? *params : emptyObject())});
      return true;
    }
    const QString t = textOr(*step, "text_delta");
    if (t.isEmpty()) return false;
    // Deltas are pieces of one running text and are joined without a newline.
    text_ += t.toStdString();
    return true;
  }
  if (event == "result") {
    if (const Json* result = objectOf(*line, "result")) {
      // When the response is missing, the reply stays the text gathered from the deltas.
      resultText_ = textOf(*result, "response");
      // An id in the result replaces the one from init; without one the earlier id is kept.
      if (auto c = textOf(*result, "conversation_id")) conversationId_ = c;
      if (conversationId_) sessionId_ = conversationId_;
      if (const Json* usage = objectOf(*result, "usage")) {
        inputTokens_ = integerOf(*usage, "input_tokens");
        cachedInputTokens_ = integerOf(*usage, "cache_read_tokens");
      }
    }
    // Set outside the test above, so a result line without a result object still ends the turn.
    done_ = true;
    return true;
  }
  return false;
}

// ---- plain text ---------------------------------------------------------------------------

bool PlainTextParser::feedLine(std::string_view line) {
  // The line comes without its newline, which is put back here; replySoFar trims the last one.
  // Plain text has no closing line, so done_ is not set here.
  text_.append(line.data(), line.size());
  text_ += '\n';
  return true;
}

// ---- tool lines ---------------------------------------------------------------------------

QString summarizeToolInput(const QString& tool, const Json& input) {
  // The keys are tried in order and cover two spellings, such as file_path for Claude and
  // AbsolutePath or TargetFile for Antigravity. When none is present the detail is empty.
  auto first = [&](std::initializer_list<const char*> keys) { return firstText(input, keys).value_or(QString()); };
  if (tool == u"Read" || tool == u"Write" || tool == u"Edit" || tool == u"NotebookEdit") {
    return first({"file_path", "AbsolutePath", "TargetFile"});
  }
  // Commands are clipped because they can be very long; paths, patterns and addresses are returned
  // whole.
  if (tool == u"Bash" || tool == u"PowerShell") return clip(first({"command", "CommandLine"}));
  if (tool == u"Grep" || tool == u"Glob") return first({"pattern", "path"});
  if (tool == u"WebFetch" || tool == u"WebSearch") return first({"url", "query"});
  // For any other tool the first string that is not empty serves as the detail. Numbers, lists and
  // nested objects are passed over.
  if (input.is_object()) {
    for (const auto& [key, value] : input.items()) {
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        return clip(QString::fromStdString(value.get_ref<const std::string&>()));
      }
    }
  }
  return QString();
}

// Maps Antigravity's tool names to the labels used for Claude's tools, so that both engines show
// the same ones. A name that is not in the table is returned unchanged and still appears.
QString antigravityToolLabel(const QString& name) {
  static const QHash<QString, QString> labels = [] {
    QHash<QString, QString> h;
    auto put = [&](std::initializer_list<const char*> names, const char* label) {
      for (const char* n : names) h.insert(QLatin1String(n), QLatin1String(label));
    };
    put({"run_command", "command_status", "send_command_input"}, "Bash");
    put({"view_file", "read_resource", "read_browser_page"}, "Read");
    put({"write_to_file", "generate_image"}, "Write");
    put({"replace_file_content", "multi_replace_file_content", "sed_file", "notebook_edit"}, "Edit");
    put({"grep_search"}, "Grep");
    put({"find_by_name", "list_dir"}, "Glob");
    put({"search_web"}, "WebSearch");
    put({"read_url_content", "open_browser_url"}, "WebFetch");
    return h;
  }();
  return labels.value(name, name);
}

// The limit counts UTF-16 units, not characters. A text of 140 is returned whole, while one of 141
// is cut to 140 and the ellipsis makes it 141 again, or 140 when the cut falls inside a surrogate
// pair.
QString clip(const QString& text) {
  if (text.size() <= 140) return text;
  // Never cut a surrogate pair in two: half a character would not survive UTF-8.
  const qsizetype n = text.at(139).isHighSurrogate() ? 139 : 140;
  return text.left(n) + QChar(0x2026);
}

// A text such as {"error":{"message":"busy"}} gives busy. Anything that is not a JSON object with
// such a message is returned unchanged, so plain error texts can be passed in as well.
QString apiMessage(const QString& text) {
  if (auto o = parseJsonObjectLine(text.toStdString())) {
    if (const Json* error = objectOf(*o, "error")) {
      if (const Json* m = member(*error, "message")) return jsonText(*m);
    }
  }
  return text;
}

}  // namespace torvane::app
