/*
 * Tracks which AIs are working in a room right now. On the host, note adds, refreshes or ends a
 * mark, while a timer and the calls themselves prune those whose beats stopped. A stop raises the
 * room's generation, so late beats of the ended turn cannot bring its mark back. On a mirror,
 * applySnapshot replaces the marks with those in the host's snapshot. A room without marks has no
 * entry in marks_, which the timer relies on to know when to end.
 */
#include "app/chat/ai/live_marks.h"

#include <algorithm>

#include "app/chat/store/chat_store.h"
#include "app/core/display_name.h"
#include "app/core/i18n.h"

namespace torvane::app::chat {

namespace {

// Compared strictly: at time 1000 the cut is 910, so a beat at 910 stays and one at 909 goes.
constexpr int64_t kLiveStaleSecs = 90;

}  // namespace

QString humanAiLabel(const QString& email) {
  static const QString kSuffix[] = {QStringLiteral("의 AI"), QStringLiteral("'s AI"), QStringLiteral("的 AI"),
                                    QStringLiteral("的 AI"), QStringLiteral("のAI")};
  // The clamp keeps the index inside the five suffixes.
  const int lang = std::clamp(static_cast<int>(i18n::currentLang()), 0, 4);
  return display_name::shortDisplayName(email) + kSuffix[lang];
}

LiveMarks::LiveMarks(ChatStore& store, std::function<int64_t()> now, std::function<int()> pruneMs)
    : store_(store), now_(std::move(now)), pruneMs_(pruneMs) {}

void LiveMarks::announce(const QString& threadId) { store_.touch(threadId, kUnsavedRevision); }

int64_t LiveMarks::genOf(const QString& threadId) const {
  auto it = gens_.find(threadId);
  return it == gens_.end() ? 0 : it->second;
}

// Only reports whether something went; announcing is left to the caller, so note can fold it into
// a single announcement.
bool LiveMarks::prune(const QString& threadId) {
  auto it = marks_.find(threadId);
  if (it == marks_.end()) return false;
  const int64_t cut = now_() - kLiveStaleSecs;
  bool dropped = false;
  for (auto m = it->second.begin(); m != it->second.end();) {
    if (m->second.beat < cut) {
      m = it->second.erase(m);
      dropped = true;
    } else {
      ++m;
    }
  }
  if (it->second.empty()) marks_.erase(it);
  return dropped;
}

void LiveMarks::note(const QString& threadId, const QString& email, bool live, int64_t vid, const QString& label,
                     const QString& device, std::optional<int64_t> gen, const QString& tag, bool bg) {
  const ChatThread* t = store_.find(threadId);
  if (!t || !t->isRoom) return;
  const QString e = email.trimmed().toLower();
  if (e.isEmpty()) return;
  // A beat of a turn that a stop ended after it began.
  if (live && gen && *gen != genOf(threadId)) return;
  const QString key = AiLiveMark::markKey(e, vid, tag);
  const int64_t at = now_();
  bool changed = prune(threadId);
  // Taken after prune, which may erase the room's entry and would leave an earlier reference
  // dangling.
  auto& marks = marks_[threadId];
  if (live) {
    const QString shown = label.isEmpty() ? humanAiLabel(e) : label;
    const QString dev = device.trimmed();
    auto old = marks.find(key);
    // A plain beat changes nothing visible, so it moves the time forward without announcing.
    if (old != marks.end() && old->second.label == shown && old->second.device == dev) {
      old->second.beat = at;
    } else {
      AiLiveMark m;
      m.email = e;
      m.vid = vid;
      m.device = dev;
      m.tag = tag;
      m.label = shown;
      m.bg = bg;
      // A changed label or device keeps the first start, so the mark holds its place in the order
      // given by in().
      m.start = old != marks.end() ? old->second.start : at;
      m.beat = at;
      marks[key] = m;
      changed = true;
    }
    startTimer();
  } else {
    changed = marks.erase(key) > 0 || changed;
  }
  // The lookup above creates an entry even when an unknown mark ends, so an empty one is removed
  // here.
  if (marks.empty()) marks_.erase(threadId);
  if (changed) announce(threadId);
}

std::vector<AiLiveMark> LiveMarks::in(const std::optional<QString>& threadId) {
  if (!threadId) return {};
  prune(*threadId);
  std::vector<AiLiveMark> out;
  if (auto it = marks_.find(*threadId); it != marks_.end()) {
    for (const auto& [key, m] : it->second) out.push_back(m);
  }
  // Marks with the same start stay in key order, so the list does not jump between calls.
  std::stable_sort(out.begin(), out.end(), [](const AiLiveMark& a, const AiLiveMark& b) { return a.start < b.start; });
  return out;
}

void LiveMarks::startTimer() {
  if (timer_) return;
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(pruneMs_());
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] {
    if (marks_.empty()) {
      // The timer is emitting this very signal, so it is deleted later from the event loop.
      // Releasing it empties timer_, which lets the next beat start a new one.
      timer_.release()->deleteLater();
      return;
    }
    // The ids are copied first because prune can erase rooms from the map being walked.
    std::vector<QString> rooms;
    for (const auto& [id, marks] : marks_) rooms.push_back(id);
    for (const QString& id : rooms) {
      if (prune(id)) announce(id);
    }
  });
  timer_->start();
}

void LiveMarks::foldOnStop(const QString& threadId) {
  if (!store_.find(threadId)) return;
  // Advances even when no mark is held: a turn begun in generation 0 that beats after the stop
  // finds 1 and is dropped.
  gens_[threadId] = genOf(threadId) + 1;
  auto it = marks_.find(threadId);
  if (it == marks_.end()) return;
  bool removed = false;
  for (auto m = it->second.begin(); m != it->second.end();) {
    if (!m->second.bg) {
      m = it->second.erase(m);
      removed = true;
    } else {
      ++m;
    }
  }
  if (it->second.empty()) marks_.erase(it);
  if (removed) announce(threadId);
}

void LiveMarks::applySnapshot(const QString& threadId, const json& thread) {
  const json* live = thread.is_object() && thread.contains("live") ? &thread["live"] : nullptr;
  std::map<QString, AiLiveMark> marks;
  if (live && live->is_array()) {
    for (const json& j : *live) {
      if (!j.is_object()) continue;
      const AiLiveMark m = AiLiveMark::fromJson(j);
      if (m.email.isEmpty()) continue;
      marks[m.markKey()] = m;
    }
  }
  // A snapshot with a missing or malformed live list clears the room's marks instead of keeping
  // the old ones.
  if (marks.empty()) {
    marks_.erase(threadId);
  } else {
    marks_[threadId] = std::move(marks);
  }
}

}  // namespace torvane::app::chat
