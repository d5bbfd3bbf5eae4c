#pragma once
// Who may reach this device's shared folders: per share the allowed account ids, per account
// the single files it may read. Kept in folder_acl.json in the support folder.
#include <QCoroTask>
#include <algorithm>
#include <QString>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace torvane::app {

// An insertion-ordered set.
template <class T>
class OrderedSet {
 public:
  bool contains(const T& v) const { return std::find(items_.begin(), items_.end(), v) != items_.end(); }
  bool insert(const T& v) {
    if (contains(v)) return false;
    items_.push_back(v);
    return true;
  }
  bool erase(const T& v) {
    auto it = std::find(items_.begin(), items_.end(), v);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<T>& items() const { return items_; }
  std::vector<T> sorted() const {
    std::vector<T> v = items_;
    std::sort(v.begin(), v.end());
    return v;
  }
  bool operator==(const OrderedSet&) const = default;

 private:
  std::vector<T> items_;
};

// An insertion-ordered map with few entries.
template <class K, class V>
class OrderedMap {
 public:
  V* find(const K& k) {
    for (auto& e : items_)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  const V* find(const K& k) const { return const_cast<OrderedMap*>(this)->find(k); }
  V& at(const K& k) {
    if (V* v = find(k)) return *v;
    items_.emplace_back(k, V{});
    return items_.back().second;
  }
  bool erase(const K& k) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == k) {
        items_.erase(it);
        return true;
      }
    return false;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<K, V>>& items() const { return items_; }

 private:
  std::vector<std::pair<K, V>> items_;
};

using AccountSet = OrderedSet<int64_t>;

class FolderAclStore {
 public:
  static constexpr const char* kFileName = "folder_acl.json";

  // `folder`: the support folder (none: nothing is read or written); `log`: where the store's
  // few log lines go.
  FolderAclStore(std::function<std::optional<QString>()> folder, std::function<QCoro::Task<void>(QString)> log);

  // Reads the file once per run; later calls return at once.
  QCoro::Task<void> load();
  // The share's stored set, or an empty set.
  const AccountSet& allowed(const QString& share) const;
  // The changes load the file first when no load was made yet.
  QCoro::Task<void> setAllowed(const QString& share, AccountSet accounts);
  QCoro::Task<void> addFile(const QString& share, int64_t account, const QString& relPath);
  QCoro::Task<void> removeFiles(int64_t account, const OrderedSet<QString>& keys);

  // A file's key: the share, "/" and the path's pieces joined by "/". Pieces are split at "/"
  // only: "\\" is a character of a file's name here, as the share server reads it.
  static QString fileKey(const QString& share, const QString& relPath);
  static QString normalizeRel(const QString& relPath);
  // Keys an older version stored lower-cased take the case of the file they name under the
  // shares given (share name, folder); each such key is looked at once per run, and one that
  // names no single file stays as it is. True when a key changed (the file is then written).
  QCoro::Task<bool> restoreKeyCase(std::vector<std::pair<QString, QString>> shares);

  // The `acl` and `files` lists of set_folder_acl.
  nlohmann::ordered_json aclPayload() const;
  nlohmann::ordered_json fileAclPayload() const;
  // The file's text in its current form.
  std::string toFileText() const;

  const OrderedMap<QString, AccountSet>& shares() const { return shares_; }
  const OrderedMap<int64_t, OrderedSet<QString>>& files() const { return files_; }
  bool loaded() const { return loaded_; }
  int64_t revision() const { return revision_; }

 private:
  std::optional<QString> filePath() const;
  QCoro::Task<void> save();
  // Moves a file that could not be read out of the way; false when it stays in place.
  bool keepAside(const QString& path, const QString& why);

  std::function<std::optional<QString>()> folder_;
  std::function<QCoro::Task<void>(QString)> log_;
  OrderedMap<QString, AccountSet> shares_;
  OrderedMap<int64_t, OrderedSet<QString>> files_;
  bool loaded_ = false;
  // A damaged file that could not be moved aside is never written over.
  bool saveBlocked_ = false;
  QString pendingLog_;
  int64_t revision_ = 0;
  OrderedSet<QString> caseLooked_;  // lower-case keys already looked up on disk
};

}  // namespace torvane::app
