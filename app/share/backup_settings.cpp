/*
 * Converts the backup records between the service's JSON and plain structs. The fromJson readers
 * fill missing keys with defaults and nest: a status builds its root states and its config, and a
 * config builds its roots. The two toJson writers cover just the root and the config, the records
 * that can be sent back. On the finished structs, copyWith derives a changed config, runnable
 * tells whether one is complete enough to run, and stateFor joins a configured root to its
 * reported state.
 */
#include "app/share/backup_settings.h"

#include "app/core/app_error.h"
#include "app/core/json_read.h"

namespace torvane::app {

using ordered_json = nlohmann::ordered_json;

namespace {

std::string u8(const QString& s) { return s.toStdString(); }

// Each element as its text form; a number becomes its decimal text.
QStringList excludesOf(const nlohmann::json& j) {
  // A missing key gives an empty list, while a value that is present but not a list is a type
  // error. The order of the elements is kept.
  QStringList out;
  const nlohmann::json* v = jr::find(j, "excludes");
  if (!v) return out;
  if (!v->is_array()) jr::typeError("excludes", "a list");
  for (const nlohmann::json& e : *v) {
    if (e.is_string())
      out << jr::qs(e.get_ref<const std::string&>());
    else if (e.is_number())
      out << jr::qs(e.dump());
    else
      jr::typeError("excludes", "a list of texts");
  }
  return out;
}

}  // namespace

BackupRoot BackupRoot::fromJson(const nlohmann::json& j) {
  BackupRoot r;
  r.id = jr::textOr(j, "id");
  r.name = jr::textOr(j, "name");
  r.path = jr::textOr(j, "path");
  r.excludes = excludesOf(j);
  return r;
}

ordered_json BackupRoot::toJson() const {
  ordered_json o;
  o["id"] = u8(id);
  o["name"] = u8(name);
  o["path"] = u8(path);
  ordered_json ex = ordered_json::array();
  // Excludes go out as texts, so one that was read as the number 5 is written back as "5".
  for (const QString& e : excludes) ex.push_back(u8(e));
  o["excludes"] = std::move(ex);
  return o;
}

BackupConfig BackupConfig::fromJson(const nlohmann::json* j) {
  BackupConfig c;
  // Neither a missing nor a JSON null config is an error; the result has enabled false and no
  // roots, so runnable() is false for it.
  if (!j || j->is_null()) return c;
  if (!j->is_object()) jr::typeError("config", "an object");
  c.enabled = jr::boolOr(*j, "enabled", false);
  c.targetHost = jr::textOr(*j, "target_host");
  c.targetShare = jr::textOr(*j, "target_share");
  c.targetLabel = jr::textOr(*j, "target_label");
  c.myDevice = jr::textOr(*j, "my_device");
  for (const nlohmann::json* r : jr::objects(*j, "roots")) c.roots.push_back(BackupRoot::fromJson(*r));
  return c;
}

ordered_json BackupConfig::toJson() const {
  ordered_json o;
  o["enabled"] = enabled;
  o["target_host"] = u8(targetHost);
  o["target_share"] = u8(targetShare);
  o["target_label"] = u8(targetLabel);
  o["my_device"] = u8(myDevice);
  ordered_json rs = ordered_json::array();
  for (const BackupRoot& r : roots) rs.push_back(r.toJson());
  o["roots"] = std::move(rs);
  return o;
}

// An argument left as nullopt keeps the current value, while one holding an empty text or an empty
// list overwrites it. That is how a caller clears a target: pass QString(), not {}.
BackupConfig BackupConfig::copyWith(std::optional<bool> enabled_, std::optional<QString> targetHost_,
                                    std::optional<QString> targetShare_, std::optional<QString> targetLabel_,
                                    std::optional<QString> myDevice_,
                                    std::optional<std::vector<BackupRoot>> roots_) const {
  BackupConfig c = *this;
  if (enabled_) c.enabled = *enabled_;
  if (targetHost_) c.targetHost = std::move(*targetHost_);
  if (targetShare_) c.targetShare = std::move(*targetShare_);
  if (targetLabel_) c.targetLabel = std::move(*targetLabel_);
  if (myDevice_) c.myDevice = std::move(*myDevice_);
  if (roots_) c.roots = std::move(*roots_);
  return c;
}

// The label and the device name do not count here. A config that is enabled, with host and share
// set but no roots, gives false.
bool BackupConfig::runnable() const {
  return enabled && !targetHost.isEmpty() && !targetShare.isEmpty() && !roots.empty();
}

BackupRootState BackupRootState::fromJson(const nlohmann::json& j) {
  BackupRootState s;
  s.id = jr::textOr(j, "id");
  s.name = jr::textOr(j, "name");
  // An entry without a state reads as "ok", the same as the struct's own default.
  s.state = jr::textOr(j, "state", QStringLiteral("ok"));
  s.detail = jr::textOr(j, "detail");
  return s;
}

BackupStatus BackupStatus::fromJson(const nlohmann::json& reply) {
  BackupStatus s;
  s.phase = jr::textOr(reply, "phase", QStringLiteral("off"));
  s.watching = jr::numberOr(reply, "watching", 0);
  s.roots = jr::numberOr(reply, "roots", 0);
  s.indexed = jr::numberOr(reply, "indexed", 0);
  s.pending = jr::numberOr(reply, "pending", 0);
  s.lastError = jr::textOr(reply, "last_error");
  (void)jr::optNumber(reply, "last_upload_ms");
  // The text read here and the two numbers around it are not stored; BackupStatus has no fields
  // for them.
  jr::acceptText(reply, "current");
  (void)jr::optNumber(reply, "uploaded");
  for (const nlohmann::json* r : jr::objects(reply, "root_states"))
    s.rootStates.push_back(BackupRootState::fromJson(*r));
  // A reply without a config leaves the default one in the status.
  s.config = BackupConfig::fromJson(jr::find(reply, "config"));
  return s;
}

// The name counts just for a state without an id: a state with another id does not match, even if
// its name equals the root's. The result is a copy, so it outlives a replaced status.
std::optional<BackupRootState> BackupStatus::stateFor(const BackupRoot& root) const {
  for (const BackupRootState& st : rootStates)
    if (st.id == root.id || (st.id.isEmpty() && st.name == root.name)) return st;
  return std::nullopt;
}

BackupIndexRow BackupIndexRow::fromJson(const nlohmann::json& j) {
  BackupIndexRow r;
  r.path = jr::textOr(j, "path");
  r.size = jr::numberOr(j, "size", 0);
  r.uploadedMs = jr::numberOr(j, "uploaded_ms", 0);
  r.sourceExists = jr::boolOr(j, "source_exists", false);
  jr::acceptText(j, "root");
  jr::acceptText(j, "dest");
  return r;
}

}  // namespace torvane::app
