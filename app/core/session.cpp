/*
 * Keeps the sign-in record as one JSON object in the support folder: written whole, read back with
 * type checks, and deleted. The functions share no state except that file, whose path each one
 * builds from the folder and kSessionFile. What saveSession writes has to pass the checks in
 * loadSession, or the record reads back as no session at all.
 */
#include "app/core/session.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include "app/core/app_error.h"

namespace torvane::app::session {

std::optional<Session> loadSession(const QString& supportDir) {
  QFile f(QDir(supportDir).filePath(QString::fromLatin1(kSessionFile)));
  if (!f.exists() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = f.readAll();
  // The last argument turns parse exceptions off, so broken JSON comes back as a discarded value
  // and is handled like a missing file.
  const auto j = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
  auto integer = [&](const char* k) { return j.contains(k) && j[k].is_number_integer(); };
  if (!text("session_token") || !integer("account_id") || !integer("user_id") || !text("role")) return std::nullopt;
  // A missing email is fine, but one of another type, null included, refuses the whole record;
  // saveSession therefore omits the key when there is no email.
  if (j.contains("email") && !j["email"].is_string()) return std::nullopt;
  Session s;
  s.sessionToken = QString::fromStdString(j["session_token"].get<std::string>());
  s.accountId = j["account_id"].get<int64_t>();
  s.userId = j["user_id"].get<int64_t>();
  s.role = QString::fromStdString(j["role"].get<std::string>());
  if (j.contains("email")) s.email = QString::fromStdString(j["email"].get<std::string>());
  return s;
}

void saveSession(const QString& supportDir, const Session& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_token"] = s.sessionToken.toStdString();
  j["account_id"] = s.accountId;
  j["user_id"] = s.userId;
  j["role"] = s.role.toStdString();
  if (s.email) j["email"] = s.email->toStdString();
  const std::string text = j.dump();
  QSaveFile f(QDir(supportDir).filePath(QString::fromLatin1(kSessionFile)));
  // QSaveFile replaces the target only in commit, so a failed open or write leaves the previous
  // session file as it was.
  if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), static_cast<qint64>(text.size())) < 0 || !f.commit())
    throw AppError(QStringLiteral("cannot write ") + QString::fromLatin1(kSessionFile) + QStringLiteral(": ") +
                   f.errorString());
}

void clearSession(const QString& supportDir) {
  QFile::remove(QDir(supportDir).filePath(QString::fromLatin1(kSessionFile)));
}

std::optional<QString> removeSession(const QString& supportDir) {
  QFile f(QDir(supportDir).filePath(QString::fromLatin1(kSessionFile)));
  if (!f.exists() || f.remove()) return std::nullopt;
  return QStringLiteral("cannot delete ") + f.fileName() + QStringLiteral(": ") + f.errorString();
}

}  // namespace torvane::app::session
