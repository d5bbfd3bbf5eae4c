#pragma once
// The signed-in user's session, kept in qo_session.json in the support folder.
#include <QString>
#include <cstdint>
#include <optional>

namespace torvane::app {

struct Session {
  QString sessionToken;
  int64_t accountId = 0;
  int64_t userId = 0;
  QString role;
  std::optional<QString> email;
};

namespace session {

inline constexpr const char* kSessionFile = "qo_session.json";

// None when the file is missing, unreadable, not JSON or a key is missing or of another type.
std::optional<Session> loadSession(const QString& supportDir);
// Writes the file whole (atomically); throws AppError when it cannot.
void saveSession(const QString& supportDir, const Session& s);
void clearSession(const QString& supportDir);
// Removes the file; why it is still there, or none (also when there was none).
std::optional<QString> removeSession(const QString& supportDir);

}  // namespace session
}  // namespace torvane::app
