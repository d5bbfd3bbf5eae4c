#pragma once
// The app's records of the service's backup engine: settings, status, per-root state and index
// rows, read from and written to the IPC replies and requests with the service's keys.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace torvane::app {

// Readers throw ReplyFormatError on a value of the wrong type.
struct BackupRoot {
  QString id;
  QString name;
  QString path;
  QStringList excludes;

  static BackupRoot fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson() const;
  bool operator==(const BackupRoot&) const = default;
};

struct BackupConfig {
  bool enabled = false;
  QString targetHost;
  QString targetShare;
  QString targetLabel;
  QString myDevice;
  std::vector<BackupRoot> roots;

  // `j` null or absent: the default config.
  static BackupConfig fromJson(const nlohmann::json* j);
  nlohmann::ordered_json toJson() const;
  BackupConfig copyWith(std::optional<bool> enabled = {}, std::optional<QString> targetHost = {},
                        std::optional<QString> targetShare = {}, std::optional<QString> targetLabel = {},
                        std::optional<QString> myDevice = {}, std::optional<std::vector<BackupRoot>> roots = {}) const;
  bool runnable() const;
  bool operator==(const BackupConfig&) const = default;
};

struct BackupRootState {
  QString id;
  QString name;
  QString state = QStringLiteral("ok");
  QString detail;

  static BackupRootState fromJson(const nlohmann::json& j);
};

struct BackupStatus {
  QString phase = QStringLiteral("off");
  int64_t watching = 0;
  int64_t roots = 0;
  int64_t indexed = 0;
  int64_t pending = 0;
  QString lastError;
  std::vector<BackupRootState> rootStates;
  BackupConfig config;

  static BackupStatus fromJson(const nlohmann::json& reply);
  // The first state matching the root by id, or by name when the state's id is empty.
  std::optional<BackupRootState> stateFor(const BackupRoot& root) const;
};

struct BackupIndexRow {
  QString path;
  int64_t size = 0;
  int64_t uploadedMs = 0;
  bool sourceExists = false;

  static BackupIndexRow fromJson(const nlohmann::json& j);
};

}  // namespace torvane::app
