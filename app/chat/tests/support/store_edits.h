#pragma once
// Tests set up threads in whatever state a case needs: they change a thread directly, as the
// store's own operations do.
#include <functional>
#include <utility>
#include <vector>

#include "app/chat/store/chat_store.h"

namespace torvane::app::chat {

struct StoreTestEdits {
  template <class Change>
  static bool edit(ChatStore& s, const QString& id, Change&& change, ThreadWrite how) {
    return s.edit(id, std::forward<Change>(change), how);
  }
  template <class Change>
  static bool editCurrent(ChatStore& s, Change&& change, ThreadWrite how) {
    return s.editCurrent(std::forward<Change>(change), how);
  }
  static int editEach(ChatStore& s, const std::function<bool(ChatThread&)>& change, ThreadWrite how) {
    return s.editEach(change, how);
  }
};

// Found by argument-dependent lookup: testEdit(store, id, change) in any test.
template <class Change>
bool testEdit(ChatStore& s, const QString& id, Change&& change, ThreadWrite how = {}) {
  return StoreTestEdits::edit(s, id, std::forward<Change>(change), how);
}
template <class Change>
bool testEditCurrent(ChatStore& s, Change&& change, ThreadWrite how = {}) {
  return StoreTestEdits::editCurrent(s, std::forward<Change>(change), how);
}
inline int testEditEach(ChatStore& s, const std::function<bool(ChatThread&)>& change, ThreadWrite how = {}) {
  return StoreTestEdits::editEach(s, change, how);
}

// Holds the thread as a turn that runs until a stop (stopBusy) frees it.
inline void testHoldBusy(ChatStore& s, const QString& id) {
  static std::vector<BusyMark> held;
  held.push_back(s.holdBusy(id));
}

}  // namespace torvane::app::chat
