/*
 * Moves the app's own shares off the service at log-out and back at sign-in, with a JSON file
 * keyed by account id in between. parkAppShares adds the folders it managed to remove to the
 * account's list; unparkAppShares takes that list out of the file and registers its folders again.
 * Both are coroutines that can outlive the AppState, so they watch it through a QPointer and stop
 * once it is gone.
 */
#include "app/core/parked_shares.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStringList>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/app_error.h"
#include "app/core/app_state.h"

namespace torvane::app {

namespace {

using nlohmann::json;

QString parkedFile(const QString& supportDir) {
  return QDir(supportDir).filePath(QStringLiteral("qo_parked_shares.json"));
}

// {"<account id>": [path, ...]}; a missing or unreadable file holds nothing.
json readParked(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return json::object();
  // With exceptions turned off, broken text parses to a discarded value, which is not an object
  // and so counts as empty.
  json j = json::parse(f.readAll().toStdString(), nullptr, false);
  return j.is_object() ? j : json::object();
}

// Gives the error text, or none on success. An empty object removes the file, so no list means no
// file.
std::optional<QString> writeParked(const QString& file, const json& j) {
  if (j.empty()) {
    if (QFile::exists(file) && !QFile::remove(file)) return QStringLiteral("cannot remove ") + file;
    return std::nullopt;
  }
  const std::string text = j.dump(1);
  QSaveFile f(file);
  if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), static_cast<qint64>(text.size())) < 0 || !f.commit())
    return QStringLiteral("cannot write ") + file + QStringLiteral(": ") + f.errorString();
  QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return std::nullopt;
}

}  // namespace

QCoro::Task<void> parkAppShares(AppState& state, std::optional<int64_t> account, QString supportDir,
                                ParkedSharesLog log) {
  const QPointer<AppState> self(&state);
  co_await state.refreshShares();
  // The state may have been destroyed during any co_await, so self is checked after each one
  // before state is used again.
  if (!self) co_return;
  // The paths are copied out first because the share list may change while the removals are
  // awaited.
  QStringList paths;
  for (const ShareFolder& s : state.shares())
    if (s.origin == QLatin1String("app") && !s.received) paths << s.path;
  QStringList parked;
  for (const QString& path : paths) {
    try {
      co_await state.removeShare(path);
      parked << path;
    } catch (const std::exception& e) {
      // A refused folder is left out of parked, as it may still be served; the loop goes on with
      // the others.
      if (self) log(QStringLiteral("log out: share_remove ") + path + QStringLiteral(" refused: ") + errorText(e));
    }
    if (!self) co_return;
  }
  if (parked.isEmpty()) co_return;
  // Without an account there is no key to keep the folders under, so they are only taken off.
  if (!account) {
    log(QStringLiteral("log out: %1 app folder(s) no longer shared").arg(parked.size()));
    co_return;
  }
  const QString file = parkedFile(supportDir);
  json j = readParked(file);
  // Indexing creates a null entry for a new account, which the next line turns into a list.
  // Earlier paths stay and duplicates are skipped: ["/a"] with "/a" and "/b" parked becomes ["/a",
  // "/b"].
  json& list = j[std::to_string(*account)];
  if (!list.is_array()) list = json::array();
  for (const QString& path : parked)
    if (std::find(list.begin(), list.end(), path.toStdString()) == list.end()) list.push_back(path.toStdString());
  if (const auto why = writeParked(file, j)) log(QStringLiteral("log out: ") + *why);
  log(QStringLiteral("log out: %1 app folder(s) no longer shared, kept for account %2")
          .arg(parked.size())
          .arg(*account));
}

QCoro::Task<void> unparkAppShares(AppState& state, int64_t account, QString supportDir, ParkedSharesLog log) {
  const QPointer<AppState> self(&state);
  const QString file = parkedFile(supportDir);
  json j = readParked(file);
  const std::string key = std::to_string(account);
  if (!j.contains(key)) co_return;
  QStringList paths;
  if (j[key].is_array())
    for (const json& p : j[key])
      if (p.is_string()) paths << QString::fromStdString(p.get<std::string>());
  // Taken first: a log-out while these are sent parks afresh what is served by then.
  j.erase(key);
  if (const auto why = writeParked(file, j)) log(QStringLiteral("sign-in: ") + *why);
  int served = 0;
  for (const QString& path : paths) {
    // A folder that no longer exists is skipped without an error; its entry has already left the
    // file.
    if (!QFileInfo(path).isDir()) continue;
    try {
      // The origin "app" is what parkAppShares selects by, so the next log-out finds this share
      // again.
      co_await state.registerShare(path, {}, {}, QStringLiteral("app"));
      ++served;
    } catch (const std::exception& e) {
      if (self) log(QStringLiteral("sign-in: share_register ") + path + QStringLiteral(" failed: ") + errorText(e));
    }
    if (!self) co_return;
  }
  log(QStringLiteral("sign-in: %1 app folder(s) of account %2 shared again").arg(served).arg(account));
}

}  // namespace torvane::app
