#pragma once
// The chat's records: threads and rooms, messages, quotes, room bots, read positions and live
// marks of AI work. Each has one JSON form, the same in the store's files, in replicas and on
// the chat host server's wire. Default values are never written; a missing key (or null) reads
// as its default; a value of the wrong type makes the whole record unreadable (RecordError).
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/core/app_error.h"

namespace torvane::app::chat {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// A record that cannot be read: not an object, or a value of the wrong type.
using RecordError = ReplyFormatError;

enum class ChatRole { user, assistant, system };
QString roleName(ChatRole r);
ChatRole roleFromName(const QString& name);  // any other name: assistant

// "<epoch ms>_<4 lower-case hex digits>".
QString newId();
// The only form of id that names a file or folder of the store.
bool isNewIdForm(const QString& id);
// An id the store keeps a file for: the new form, or a guide thread's fixed id.
bool isStoredIdForm(const QString& id);
// Whole seconds since the epoch.
int64_t nowSecs();

struct ChatQuote {
  QString speaker;
  QString text;
  bool fromAi = false;
  ordered_json toJson() const;
  static ChatQuote fromJson(const json& j);
  bool operator==(const ChatQuote&) const = default;
};

struct RoomBot {
  int64_t vid = 0;
  QString owner;
  QString device;
  QString ai = QStringLiteral("borrow");
  ordered_json toJson() const;
  static RoomBot fromJson(const json& j);
  bool operator==(const RoomBot&) const = default;
};

struct AiAction {
  QString tool;
  QString detail;
  ordered_json toJson() const;
  static AiAction fromJson(const json& j);
  bool operator==(const AiAction&) const = default;
};

struct ReadState {
  int64_t count = 0;
  int64_t ts = 0;
  std::map<QString, int64_t> byEmail;
  ordered_json toJson() const;
  static ReadState fromJson(const json& j);
  // Raises the e-mail's entry (or the plain count without an e-mail); never lowers.
  bool advance(int64_t n, const std::optional<QString>& email, int64_t at);
  int64_t readFor(const std::optional<QString>& email) const;
};

struct AiLiveMark {
  QString email;  // trimmed, lower-cased
  int64_t vid = 0;
  QString device;
  QString tag;  // "" a turn, "o:<qid>" a query or order answer, a job id
  QString label;
  bool bg = false;  // a background job: survives a stop
  int64_t start = 0;
  int64_t beat = 0;
  ordered_json toJson() const;
  static AiLiveMark fromJson(const json& j);
  static QString markKey(const QString& email, int64_t vid, const QString& tag);
  QString markKey() const { return markKey(email, vid, tag); }
};

struct ChatMessage {
  ChatRole role = ChatRole::assistant;
  QString text;
  int64_t ts = 0;
  QStringList attachments;
  std::vector<AiAction> actions;
  std::optional<QString> clientMsgId;
  QStringList highlights;
  std::optional<QString> sender;
  std::optional<QString> botLabel;
  std::optional<QString> botBadge;
  std::vector<ChatQuote> quotes;
  std::optional<QString> kind;
  QStringList kindArgs;  // the values of a kind the app writes itself, shown in the reader's language
  std::optional<QString> queryId;
  bool wantsAi = false;
  int64_t originVid = 0;
  std::optional<QString> replyTo;
  QStringList targets;
  bool partial = false;
  std::optional<json> marks;  // an object
  std::optional<QString> guideAction;
  std::optional<QString> guideActionLabel;
  std::optional<QString> model;
  std::optional<QString> modelFrom;
  std::optional<QString> modelWhy;
  std::optional<QString> modelRedo;
  bool superseded = false;
  bool modelSuggested = false;
  std::optional<QString> judgment;
  bool pending = false;  // runtime: waits in the outbox

  ChatMessage() = default;
  ChatMessage(ChatRole r, QString t, int64_t at) : role(r), text(std::move(t)), ts(at) {}
  ordered_json toJson() const;
  static ChatMessage fromJson(const json& j);
};

// The preview line of a message text: its first non-blank line after trimming, at most 240
// characters; none for a blank text.
std::optional<QString> previewLineOf(const QString& text);

// The messages of a thread file as the store found them, read again only when first used.
struct StoredMessages {
  QString path;         // the thread file
  size_t count = 0;     // messages
  int64_t visible = 0;  // of them not system messages
  QString lastRole;     // "user"/"assistant" of the last visible message, "" without one
  std::optional<QString> preview;
  qsizetype bytes = 0;  // of the stored list
  // The stored list as it stands in the file; none when the file no longer holds it.
  std::optional<std::string> raw() const;
};

// A thread's messages: a vector, or the summary of a thread file's messages that are read into
// one on first use. Every access to the messages themselves reads them; the summary answers
// only what the thread list needs. A list that cannot be read back is empty and unreadable().
class MessageList {
 public:
  using Vec = std::vector<ChatMessage>;
  using value_type = ChatMessage;
  using size_type = Vec::size_type;
  using difference_type = Vec::difference_type;
  using reference = Vec::reference;
  using const_reference = Vec::const_reference;
  using iterator = Vec::iterator;
  using const_iterator = Vec::const_iterator;
  using reverse_iterator = Vec::reverse_iterator;
  using const_reverse_iterator = Vec::const_reverse_iterator;

  MessageList() = default;
  MessageList(Vec v) : vec_(std::move(v)) {}  // NOLINT: a vector is a loaded list
  MessageList(std::initializer_list<ChatMessage> l) : vec_(l) {}
  MessageList& operator=(Vec v) {
    stored_.reset();
    unreadable_ = false;
    vec_ = std::move(v);
    return *this;
  }
  MessageList& operator=(std::initializer_list<ChatMessage> l) { return *this = Vec(l); }
  // Messages still in the file, to be read on first use.
  void setStored(std::shared_ptr<const StoredMessages> s);
  bool loaded() const { return !stored_; }
  // Reading them back failed: the file is left as it is.
  bool unreadable() const { return unreadable_; }
  const StoredMessages* stored() const { return stored_.get(); }

  Vec& all() {
    load();
    return vec_;
  }
  const Vec& all() const {
    load();
    return vec_;
  }
  operator const Vec&() const { return all(); }  // NOLINT: usable where a vector is read

  size_type size() const { return all().size(); }
  bool empty() const { return all().empty(); }
  reference operator[](size_type i) { return all()[i]; }
  const_reference operator[](size_type i) const { return all()[i]; }
  reference at(size_type i) { return all().at(i); }
  const_reference at(size_type i) const { return all().at(i); }
  reference front() { return all().front(); }
  const_reference front() const { return all().front(); }
  reference back() { return all().back(); }
  const_reference back() const { return all().back(); }
  iterator begin() { return all().begin(); }
  iterator end() { return all().end(); }
  const_iterator begin() const { return all().begin(); }
  const_iterator end() const { return all().end(); }
  const_iterator cbegin() const { return all().cbegin(); }
  const_iterator cend() const { return all().cend(); }
  reverse_iterator rbegin() { return all().rbegin(); }
  reverse_iterator rend() { return all().rend(); }
  const_reverse_iterator rbegin() const { return all().rbegin(); }
  const_reverse_iterator rend() const { return all().rend(); }
  void push_back(const ChatMessage& m) { all().push_back(m); }
  void push_back(ChatMessage&& m) { all().push_back(std::move(m)); }
  template <class... A>
  reference emplace_back(A&&... a) {
    return all().emplace_back(std::forward<A>(a)...);
  }
  iterator erase(const_iterator at) { return all().erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return all().erase(first, last); }
  template <class... A>
  iterator insert(const_iterator at, A&&... a) {
    return all().insert(at, std::forward<A>(a)...);
  }
  void resize(size_type n) { all().resize(n); }
  void reserve(size_type n) { all().reserve(n); }
  void clear() { *this = Vec{}; }
  void pop_back() { all().pop_back(); }

 private:
  void load() const;
  mutable Vec vec_;
  mutable std::shared_ptr<const StoredMessages> stored_;
  mutable bool unreadable_ = false;
};

// The stored title of a chat no one has named yet: written to thread files as it stands and
// compared as a marker (shown in the UI language through shownTitle).
inline const QString kUntitledThreadTitle = QStringLiteral("새 대화");

struct ChatThread {
  QString id;
  QString title = kUntitledThreadTitle;
  int64_t updatedAt = 0;
  int64_t humanAt = 0;
  int64_t seq = 0;
  MessageList messages;
  bool isRoom = false;
  int64_t hostVid = 0;
  QString hostName;
  QString shareName;
  QString owner;
  bool onboarded = true;
  std::optional<QString> parentId;
  bool guide = false;
  std::optional<QString> folder;
  QString dirLang;
  bool folderPinned = false;
  bool folderPending = false;
  bool folderRenamePending = false;
  QStringList members;
  bool guestRemoved = false;
  int64_t guestRemovedAt = 0;
  int64_t guestHostOk = 0;
  std::map<QString, int64_t> memberAccounts;
  QString modelChoice = QStringLiteral("auto");
  QString autoModel = QStringLiteral("sonnet");
  std::vector<RoomBot> bots;
  std::vector<json> approvals;  // approval request objects, wire form only
  bool hostOnlyInvite = false;

  // Runtime fields, never written.
  int64_t seenCount = 0;
  int64_t readMark = -1;
  int64_t msgs = -1;
  int64_t membersN = -1;
  QString lastPreview;
  QString lastRole;
  bool aiUnseen = false;
  bool aiDone = false;
  std::vector<int64_t> botVids;
  std::optional<int64_t> guestHostVid;
  QString guestHostName;
  bool guestHostGone = false;
  bool guestHostDown = false;

  ChatThread() = default;
  ChatThread(QString id_, QString title_, int64_t updatedAt_, std::vector<ChatMessage> messages_);

  ordered_json toJson(bool wire = false) const;
  static ChatThread fromJson(const json& j);
  // The thread file's bytes, with messages never read copied from the file as they stand there;
  // none when they cannot be (the file is then better left alone).
  std::optional<QByteArray> fileBytes() const;
  // Texts of the messages in characters (of a stored list: its bytes in the file).
  qsizetype textChars() const;

  int64_t visibleCount() const;
  int64_t knownCount() const;
  int64_t readCount() const;
  int64_t unreadCount() const;
  int64_t markRead();
  QString bodyLastRole() const;
  // The preview line of the last visible message with text.
  std::optional<QString> bodyPreview() const;
  bool lastVisibleIsAssistant() const;
  bool hasBot(int64_t vid) const;
  bool isProjectRoom() const;
};

// The marker that carries quotes and "no AI answer" inside a message text.
extern const QString kWireMarker;
struct WireText {
  QString text;
  std::vector<ChatQuote> quotes;
  bool wantsAi = true;
};
QString encodeWire(const QString& text, const std::vector<ChatQuote>& quotes, bool wantsAi);
WireText decodeWire(const QString& text);

// Model ids the engines offer (the thread reader keeps "mdm"/"mda" only within them), and the
// engine id stored for a configured value (unknown: the default engine).
bool isKnownModelId(const QString& id);
QString engineIdFor(const QString& id);

}  // namespace torvane::app::chat
