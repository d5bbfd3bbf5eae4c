/*
 * Copies the fields of the host's JSON entries onto ChatThread objects. listedThread() builds a
 * new thread from an entry, applyListed() updates a held one, and applyGuestMeta() does the same
 * for a guest room from its meta object. The two updating functions return whether something worth
 * showing changed, and may write other fields even when they return false. `poll` decides which
 * differences are reported and whether some fields are taken at all.
 */
#include "app/chat/store/thread_listing.h"

#include "app/core/json_read.h"

namespace torvane::app::chat {

namespace {

// The bot vids a list entry names (none without a "botVids" array).
std::vector<int64_t> listedBotVids(const json& e) {
  std::vector<int64_t> vids;
  if (auto b = e.find("botVids"); b != e.end() && b->is_array()) {
    for (const json& v : *b) {
      // Entries that are not numbers are skipped; a fractional one loses its fraction, so 7.0
      // becomes 7.
      if (v.is_number())
        vids.push_back(v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>()));
    }
  }
  return vids;
}

// The room facts of a list entry on a held thread; true when a poll shows a change a listener
// shows (the read mark, the member count, the parent).
bool applyListedFacts(ChatThread& t, const json& e, bool poll) {
  bool here = false;
  const auto read = jr::numberIf(e, "read");
  // The mark only moves forward: with 12 held, an entry saying 9 changes nothing.
  if (read && *read > t.readMark) {
    t.readMark = *read;
    here = true;
  }
  // Replaced as a whole, so an entry without the array empties the list; aiDone below likewise
  // falls back to false. The other fields here keep their value when the key is absent.
  t.botVids = listedBotVids(e);
  // A zero vid or an empty name does not overwrite what is already held.
  if (const auto hv = jr::numberIf(e, "hostVid"); hv && *hv != 0) t.hostVid = *hv;
  if (const auto hn = jr::textIf(e, "hostName"); hn && !hn->isEmpty()) t.hostName = *hn;
  if (const auto sn = jr::textIf(e, "shareName"); sn && !sn->isEmpty()) t.shareName = *sn;
  if (const auto o = jr::textIf(e, "owner")) t.owner = *o;
  if (const auto lr = jr::textIf(e, "lastRole")) t.lastRole = *lr;
  t.aiDone = jr::boolIf(e, "aiDone").value_or(false);
  if (const auto mn = jr::numberIf(e, "membersN")) {
    if (*mn != t.membersN && poll) here = true;
    t.membersN = *mn;
  }
  // The key's presence is tested apart from its value: an absent key keeps the parent, while a
  // present one that yields no text clears it.
  if (e.contains("parent")) {
    const auto p = jr::textIf(e, "parent");
    if (p != t.parentId && poll) here = true;
    t.parentId = p;
  }
  if (const auto lp = jr::textIf(e, "lastPreview")) t.lastPreview = *lp;
  if (!poll && jr::textIf(e, "dirLang") == QStringLiteral("en")) t.dirLang = QStringLiteral("en");
  return here;
}

}  // namespace

std::unique_ptr<ChatThread> listedThread(const QString& id, const json& e, bool poll) {
  auto fresh = std::make_unique<ChatThread>(id, jr::textIf(e, "title").value_or(kUntitledThreadTitle),
                                            jr::numberIf(e, "updatedAt").value_or(0), std::vector<ChatMessage>{});
  fresh->isRoom = jr::boolIf(e, "room").value_or(false);
  fresh->folder = jr::textIf(e, "folder");
  fresh->parentId = jr::textIf(e, "parent");
  fresh->humanAt = jr::numberIf(e, "humanAt").value_or(0);
  // -1 marks a count the entry does not give, which keeps it apart from a real 0; applyListed()
  // skips negative counts for the same reason.
  fresh->msgs = jr::numberIf(e, "msgs").value_or(-1);
  fresh->lastPreview = jr::textIf(e, "lastPreview").value_or(QString());
  fresh->botVids = listedBotVids(e);
  fresh->hostVid = jr::numberIf(e, "hostVid").value_or(0);
  fresh->hostName = jr::textIf(e, "hostName").value_or(QString());
  fresh->shareName = jr::textIf(e, "shareName").value_or(QString());
  fresh->owner = jr::textIf(e, "owner").value_or(QString());
  fresh->membersN = jr::numberIf(e, "membersN").value_or(-1);
  fresh->lastRole = jr::textIf(e, "lastRole").value_or(QString());
  fresh->aiDone = jr::boolIf(e, "aiDone").value_or(false);
  const auto read = jr::numberIf(e, "read");
  if (read && *read > fresh->readMark) fresh->readMark = *read;
  if (!poll) {
    if (jr::textIf(e, "dirLang") == QStringLiteral("en")) fresh->dirLang = QStringLiteral("en");
    // Outside a poll, a thread whose entry has no read mark starts with its known count as seen.
    if (e.find("read") == e.end()) fresh->seenCount = fresh->knownCount();
  }
  return fresh;
}

bool applyListed(ChatThread& t, const json& e, const std::optional<QString>& currentId, bool poll) {
  // Runs before the early returns below, so the room facts arrive even for the open thread or an
  // otherwise unchanged entry.
  bool here = applyListedFacts(t, e, poll);
  const QString title = jr::textIf(e, "title").value_or(t.title);
  const int64_t updatedAt = jr::numberIf(e, "updatedAt").value_or(t.updatedAt);
  const int64_t msgs = jr::numberIf(e, "msgs").value_or(-1);
  if (poll) {
    if (currentId && *currentId == t.id) return here;  // the watch keeps it fresh
    // Missing keys fell back to the held values and so compare equal; a missing msgs is -1 and is
    // not compared at all.
    if (title == t.title && updatedAt == t.updatedAt && (msgs < 0 || msgs == t.msgs)) return here;
    here = true;
  }
  t.title = title;
  if (msgs >= 0) t.msgs = msgs;
  t.updatedAt = updatedAt;
  if (const auto h = jr::numberIf(e, "humanAt")) t.humanAt = *h;
  return here;
}

bool applyGuestMeta(ChatThread& t, const json& meta) {
  bool changed = false;
  // A missing mark reads as -1, which cannot pass a held mark of 0 or more.
  if (const int64_t read = jr::numberOr(meta, "read", -1); read > t.readMark) {
    t.readMark = read;
    changed = true;
  }
  t.botVids.clear();
  if (auto it = meta.find("botVids"); it != meta.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_number()) t.botVids.push_back(static_cast<int64_t>(v.get<double>()));
  }
  // A guest room's host stays the device it was joined on (the binding's), whatever the meta says.
  if (const int64_t host = jr::numberOr(meta, "hostVid", 0); host != 0) t.hostVid = t.guestHostVid.value_or(host);
  if (meta.contains("membersN")) t.membersN = jr::numberOr(meta, "membersN", t.membersN);
  if (jr::textOr(meta, "dirLang") == QLatin1String("en")) t.dirLang = QStringLiteral("en");
  if (meta.contains("lastRole")) t.lastRole = jr::textOr(meta, "lastRole");
  t.aiDone = jr::boolOr(meta, "aiDone", false);
  const QString preview = jr::textOr(meta, "lastPreview");
  // An empty preview keeps the old one. Only the read mark and the preview count as a change here;
  // the other fields are set silently.
  if (!preview.isEmpty() && preview != t.lastPreview) {
    t.lastPreview = preview;
    changed = true;
  }
  return changed;
}

}  // namespace torvane::app::chat
