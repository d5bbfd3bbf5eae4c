// The named operations that change a thread: every change of a thread's messages and fields
// made outside the store is one of these.
#include <algorithm>

#include "app/chat/store/chat_store.h"
#include "app/chat/store/thread_listing.h"

namespace torvane::app::chat {

namespace {
// Gives emails one form, so that removeMember() matches them whatever their case or outer blanks.
QString lowerTrimmed(const QString& s) { return s.trimmed().toLower(); }
}  // namespace

// ---- messages -----------------------------------------------------------------------------------

bool ChatStore::appendMessage(const QString& id, ChatMessage m, ThreadWrite how) {
  return edit(
      id, [&](ChatThread& t) { t.messages.push_back(std::move(m)); }, how);
}

bool ChatStore::appendMessages(const QString& id, std::vector<ChatMessage> ms, ThreadWrite how) {
  return edit(
      id,
      [&](ChatThread& t) {
        // The whole batch goes in under a single edit, in the order given.
        for (ChatMessage& m : ms) t.messages.push_back(std::move(m));
      },
      how);
}

bool ChatStore::postNote(const QString& id, const QString& text, int64_t at, ThreadWrite how) {
  // A system message: scanThreadFile() includes it in the total count but not in the visible
  // count, the last role or the preview.
  return appendMessage(id, ChatMessage(ChatRole::system, text, at), how);
}

bool ChatStore::postWarning(const QString& id, const QString& text, int64_t at, ThreadWrite how) {
  return postNote(id, QStringLiteral("⚠️ ") + text, at, how);
}

bool ChatStore::postByPerson(const QString& id, ChatMessage m, int64_t at, ThreadWrite how) {
  return edit(
      id,
      [&](ChatThread& t) {
        t.messages.push_back(std::move(m));
        t.humanAt = at;
      },
      how);
}

bool ChatStore::postAsking(const QString& id, ChatMessage m, int64_t at) {
  // Copied first, because `m` has been moved into the list by the time the title is derived from
  // its text.
  const QString text = m.text;
  return edit(
      id,
      [&](ChatThread& t) {
        t.messages.push_back(std::move(m));
        t.humanAt = at;
        // Only a title nobody has chosen yet is replaced, and a room must also be onboarded; an
        // empty text never becomes the title.
        if ((t.title == kUntitledThreadTitle || isUnnamedRoomTitle(t.title)) && !text.isEmpty() &&
            (!t.isRoom || t.onboarded)) {
          // Lengths are in UTF-16 units: a text of 30 is used whole, one of 42 becomes its first
          // 30 and the ellipsis.
          t.title = text.size() <= 30 ? text : text.left(30) + QStringLiteral("…");
        }
      },
      kNewRevision);
}

bool ChatStore::showEcho(const QString& id, ChatMessage m, int64_t at) {
  return edit(
      id,
      [&](ChatThread& t) {
        t.messages.push_back(std::move(m));
        t.updatedAt = t.humanAt = at;
      },
      kInMemory);
}

std::optional<size_t> ChatStore::setPlaceholder(const QString& id, ChatMessage placeholder, ThreadWrite how) {
  std::optional<size_t> at;
  edit(
      id,
      [&](ChatThread& t) {
        t.messages.push_back(std::move(placeholder));
        // The index is what updateMessage() and failPlaceholder() take later. It holds only while
        // no earlier message is erased, and stays empty if the change never ran.
        at = t.messages.size() - 1;
      },
      how);
  return at;
}

bool ChatStore::updateMessage(const QString& id, size_t at, const std::function<void(ChatMessage&)>& change,
                              ThreadWrite how) {
  bool found = false;
  edit(
      id,
      [&](ChatThread& t) {
        // Valid indexes end at size - 1: with 3 messages, `at` 3 is refused and `change` is not
        // called. `found` carries that answer out to the caller.
        if (t.messages.size() <= at) return false;
        change(t.messages[at]);
        found = true;
        return true;
      },
      how);
  return found;
}

bool ChatStore::failPlaceholder(const QString& id, size_t at, ChatMessage note, ThreadWrite how) {
  return edit(
      id,
      [&](ChatThread& t) {
        // The note goes to the end, not into the freed place: with 5 messages and `at` 3, the
        // message at 4 moves to 3 and the note becomes 4. If the index is past the end, nothing is
        // erased but the note is still added.
        if (t.messages.size() > at) t.messages.erase(t.messages.begin() + static_cast<std::ptrdiff_t>(at));
        t.messages.push_back(std::move(note));
      },
      how);
}


bool ChatStore::supersedeMessage(const QString& id, size_t at) {
  // The message is flagged and stays in the list, so indexes held for other messages remain valid.
  return updateMessage(
      id, at, [](ChatMessage& m) { m.superseded = true; }, kNewRevision);
}

std::optional<ChatMessage> ChatStore::takeLastAsk(const QString& id) {
  std::optional<ChatMessage> asked;
  edit(
      id,
      [&](ChatThread& t) {
        // Searches from the end for the newest user message; without one, nothing is taken and the
        // thread stays as it is.
        auto last = std::find_if(t.messages.rbegin(), t.messages.rend(),
                                 [](const ChatMessage& m) { return m.role == ChatRole::user; });
        if (last == t.messages.rend()) return false;
        asked = *last;
        // base() of a reverse iterator points one past its element, hence the prev. The question
        // goes together with all that follows it: from user, assistant, user, assistant the last
        // two are removed. The copy above must be made before this.
        t.messages.erase(std::prev(last.base()), t.messages.end());
        return true;
      },
      kInMemory);
  return asked;
}

bool ChatStore::dropStoppedAnswer(const QString& id) {
  return edit(
      id,
      [](ChatThread& th) {
        const size_t n2 = th.messages.size();
        // Looks at no more than the last two messages, so one other message may follow the answer.
        // With 5 messages it starts at index 3, with one at 0.
        for (size_t i = n2 >= 2 ? n2 - 2 : 0; i < n2; ++i) {
          if (th.messages[i].role != ChatRole::assistant) continue;
          bool later = false;
          // An assistant message with another one after it is passed over, so only the newest
          // answer can be dropped.
          for (size_t j = i + 1; j < n2; ++j) later = later || th.messages[j].role == ChatRole::assistant;
          if (later) continue;
          // Trailing blanks are cut from a copy, so that the marker is found at the end while the
          // stored text stays untouched.
          QString text = th.messages[i].text;
          while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
          if (!text.endsWith(QStringLiteral("⏹ 중단됨"))) return false;
          th.messages.erase(th.messages.begin() + static_cast<std::ptrdiff_t>(i));
          return true;
        }
        return false;
      },
      kNewRevision);
}

bool ChatStore::markPending(const QString& id, const QString& clientMsgId) {
  return edit(
      id,
      [&](ChatThread& t) {
        // Marks each message carrying this id. The result does not tell whether one matched.
        for (ChatMessage& m : t.messages) {
          if (m.clientMsgId == clientMsgId) m.pending = true;
        }
      },
      kInMemory);
}

bool ChatStore::touch(const QString& id, ThreadWrite how) {
  // The change itself is empty; any effect comes from edit() and `how`.
  return edit(
      id, [](ChatThread&) {}, how);
}

// ---- thread fields --------------------------------------------------------------------------------

bool ChatStore::setReadMark(const QString& id, int64_t count) {
  bool moved = false;
  edit(
      id,
      [&](ChatThread& t) {
        // The mark never moves back, and an equal count is no move: with 10 held, both 9 and 10
        // return false.
        if (t.readMark >= count) return false;
        t.readMark = count;
        moved = true;
        return true;
      },
      kInMemory);
  return moved;
}

bool ChatStore::markAiDone(const QString& id) {
  return edit(
      id,
      [](ChatThread& t) {
        // The check is made inside the edit, so the result does not tell whether the flag was set.
        if (t.lastVisibleIsAssistant()) t.aiDone = true;
      },
      kInMemory);
}

bool ChatStore::setTitle(const QString& id, const QString& title, bool onboarded, ThreadWrite how) {
  return edit(
      id,
      [&](ChatThread& t) {
        t.title = title;
        // Once set, the flag stays: passing false does not clear it. For rooms it is also what
        // lets postAsking() derive a title.
        t.onboarded = t.onboarded || onboarded;
      },
      how);
}

std::optional<QString> ChatStore::chooseModel(const QString& id, const QString& model, ThreadWrite how) {
  std::optional<QString> old;
  edit(
      id,
      [&](ChatThread& t) {
        // Choosing the model already chosen returns nothing, so a caller gets the old choice only
        // when there was a real switch.
        if (t.modelChoice == model) return false;
        old = t.modelChoice;
        t.modelChoice = model;
        // Choosing "auto" leaves autoModel at the model it held before.
        if (model != QLatin1String("auto")) t.autoModel = model;
        return true;
      },
      how);
  return old;
}

bool ChatStore::setModel(const QString& id, const QString& model, bool supersedeAnswer) {
  return edit(
      id,
      [&](ChatThread& t) {
        t.modelChoice = model;
        t.autoModel = model;
        if (!supersedeAnswer) return;
        // Walks back from the end and stops at the first assistant message, so older answers keep
        // their state; without an answer only the model fields change.
        for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it) {
          if (it->role != ChatRole::assistant) continue;
          it->superseded = true;
          break;
        }
      },
      kNewRevision);
}

bool ChatStore::setApprovals(const QString& id, std::vector<json> approvals) {
  bool changed = false;
  edit(
      id,
      [&](ChatThread& t) {
        // Compared before the move, so an identical list is not reported as a change.
        if (t.approvals == approvals) return false;
        t.approvals = std::move(approvals);
        changed = true;
        return true;
      },
      kUnsavedRevision);
  return changed;
}

bool ChatStore::retextGuide(const QString& id, const QString& title, const QStringList& texts,
                            const std::optional<QString>& action, const std::optional<QString>& actionLabel) {
  return edit(id, [&](ChatThread& t) {
    t.title = title;
    // Stops at the shorter of the two lists: with 3 messages and 2 texts the third keeps its text,
    // and surplus texts are ignored.
    for (size_t i = 0; i < t.messages.size() && i < static_cast<size_t>(texts.size()); ++i)
      t.messages[i].text = texts[static_cast<qsizetype>(i)];
    // back() needs at least one message; the new title stands even when there is none.
    if (t.messages.empty()) return;
    t.messages.back().guideAction = action;
    t.messages.back().guideActionLabel = actionLabel;
  });
}

bool ChatStore::setHost(const QString& id, std::optional<int64_t> vid, const QString& name) {
  return edit(id, [&](ChatThread& t) {
    // Without a vid the held one stays, whereas the name is replaced even by an empty one.
    if (vid) t.hostVid = *vid;
    t.hostName = name;
  });
}

// ---- rooms ----------------------------------------------------------------------------------------

bool ChatStore::changeFolder(const QString& id, const FolderChange& change, ThreadWrite how) {
  return edit(
      id,
      [&](ChatThread& t) {
        // Only the parts present in `change` are written, so a caller can alter one flag without
        // knowing the others.
        if (change.folder) t.folder = *change.folder;
        if (change.pinned) t.folderPinned = *change.pinned;
        if (change.pending) t.folderPending = *change.pending;
        if (change.renamePending) t.folderRenamePending = *change.renamePending;
      },
      how);
}

bool ChatStore::setShareName(const QString& id, const QString& name) {
  return edit(id, [&](ChatThread& t) { t.shareName = name; });
}

bool ChatStore::setParent(const QString& id, const std::optional<QString>& parentId) {
  return edit(
      id, [&](ChatThread& t) { t.parentId = parentId; }, kNewRevision);
}

bool ChatStore::addMember(const QString& id, const QString& email, int64_t accountId) {
  const ChatThread* held = find(id);
  if (!held) return false;
  // Worked out before the edit, because it also decides the bump passed as an argument: noting an
  // account for a member already listed does not bump the thread.
  const bool known = held->members.contains(email);
  return edit(
      id,
      [&](ChatThread& t) {
        // Keys are lower case while the member list keeps the spelling given; an account id of 0
        // is not recorded.
        if (accountId != 0) t.memberAccounts[email.toLower()] = accountId;
        if (!known) t.members << email;
      },
      ThreadWrite{.bump = !known});
}

bool ChatStore::removeMember(const QString& id, const QString& email) {
  const QString gone = lowerTrimmed(email);
  return edit(
      id,
      [&](ChatThread& t) {
        // The list and the account map are cleaned in the same edit, so no account entry outlives
        // its member.
        t.members.erase(std::remove_if(t.members.begin(), t.members.end(),
                                       [&](const QString& m) { return lowerTrimmed(m) == gone; }),
                        t.members.end());
        // The loop header has no increment: erase() already returns the next entry, and advancing
        // past an erased one would be invalid.
        for (auto it = t.memberAccounts.begin(); it != t.memberAccounts.end();)
          it = lowerTrimmed(it->first) == gone ? t.memberAccounts.erase(it) : std::next(it);
      },
      kNewRevision);
}

bool ChatStore::addBot(const QString& id, RoomBot bot) {
  return edit(
      id, [&](ChatThread& t) { t.bots.push_back(std::move(bot)); }, kNewRevision);
}

bool ChatStore::removeBot(const QString& id, int64_t vid) {
  return edit(
      id, [&](ChatThread& t) { std::erase_if(t.bots, [&](const RoomBot& b) { return b.vid == vid; }); }, kNewRevision);
}

bool ChatStore::swapBot(const QString& id, int64_t removeVid, const std::optional<RoomBot>& add) {
  return edit(
      id,
      [&](ChatThread& t) {
        // Removal comes before the hasBot() check, so swapping vid 7 for a new RoomBot with vid 7
        // replaces the entry. If the added bot is already in the room, it is not added twice.
        std::erase_if(t.bots, [&](const RoomBot& b) { return b.vid == removeVid; });
        if (add && !t.hasBot(add->vid)) t.bots.push_back(*add);
      },
      kNewRevision);
}

bool ChatStore::addBotVid(const QString& id, int64_t vid) {
  bool added = false;
  edit(
      id,
      [&](ChatThread& t) {
        // Keeps the list free of a second copy of `vid`. The next list entry or guest meta
        // replaces the whole list, so an addition lasts only if the host names it too.
        if (std::find(t.botVids.begin(), t.botVids.end(), vid) != t.botVids.end()) return false;
        t.botVids.push_back(vid);
        added = true;
        return true;
      },
      kInMemory);
  return added;
}

// ---- a guest room's copy --------------------------------------------------------------------------

bool ChatStore::bindGuestHost(const QString& id, int64_t hostVid, const QString& hostName) {
  return edit(
      id,
      [&](ChatThread& t) {
        // The first binding wins, and later calls leave it alone; applyGuestMeta() then prefers
        // this vid to the one in the meta. The name is filled in only while it is empty.
        if (!t.guestHostVid) t.guestHostVid = hostVid;
        if (t.guestHostName.isEmpty()) t.guestHostName = hostName;
      },
      kInMemory);
}

bool ChatStore::noteGuestHostUp(const QString& id, int64_t okAtMs) {
  bool wasDown = false;
  edit(
      id,
      [&](ChatThread& t) {
        wasDown = t.guestHostDown;
        t.guestHostDown = false;
        // The time is refreshed even if the host was already up, though the change then returns
        // false and only a return from down is reported.
        t.guestHostOk = okAtMs;
        return wasDown;
      },
      kInMemory);
  return wasDown;
}

bool ChatStore::noteGuestHostDown(const QString& id) {
  bool changed = false;
  edit(
      id,
      [&](ChatThread& t) {
        // Repeated failures report nothing; noteGuestHostUp() has to clear the flag before another
        // one counts.
        if (t.guestHostDown) return false;
        t.guestHostDown = true;
        changed = true;
        return true;
      },
      kInMemory);
  return changed;
}

ChatStore::GuestGone ChatStore::noteGuestHostGone(const QString& id, bool removed, int64_t atMs) {
  GuestGone what;
  edit(id, [&](ChatThread& t) {
    // The two flags are tracked apart: a first call may report only `gone`, and a later one with
    // `removed` set still reports the removal. The removal time is that of the first report.
    if (!t.guestHostGone) {
      t.guestHostGone = true;
      what.gone = true;
    }
    if (removed && !t.guestRemoved) {
      t.guestRemoved = true;
      t.guestRemovedAt = atMs;
      what.removed = true;
    }
  });
  return what;
}

bool ChatStore::noteGuestServed(const QString& id, bool servedAgain) {
  bool changed = false;
  edit(
      id,
      [&](ChatThread& t) {
        const bool wasGone = t.guestHostGone;
        t.guestHostGone = false;
        // Any answer clears the gone flag, but a removal is lifted only when the room is served
        // again.
        if (servedAgain) {
          t.guestRemoved = false;
          t.guestRemovedAt = 0;
        }
        changed = wasGone || servedAgain;
        return changed;
      },
      servedAgain ? ThreadWrite{} : kInMemory);
  return changed;
}

bool ChatStore::takeGuestMeta(const QString& id, const json& meta) {
  bool changed = false;
  edit(
      id,
      [&](ChatThread& t) {
        // applyGuestMeta() may have set fields such as the member count even when this is false.
        changed = applyGuestMeta(t, meta);
        return changed;
      },
      kInMemory);
  return changed;
}

bool ChatStore::setGuestListing(const QString& id, const QString& title, int64_t msgs, int64_t updatedAt) {
  return edit(
      id,
      [&](ChatThread& t) {
        t.title = title;
        // A negative count means none was given, so the held one stays.
        if (msgs >= 0) t.msgs = msgs;
        t.updatedAt = updatedAt;
      },
      kInMemory);
}

bool ChatStore::takeListed(const QString& id, const json& entry, const std::optional<QString>& currentId, bool poll) {
  bool changed = false;
  edit(
      id,
      [&](ChatThread& t) {
        // For the open thread during a poll, applyListed() takes the room facts but leaves title,
        // count and times alone.
        changed = applyListed(t, entry, currentId, poll);
        return changed;
      },
      kInMemory);
  return changed;
}

}  // namespace torvane::app::chat
