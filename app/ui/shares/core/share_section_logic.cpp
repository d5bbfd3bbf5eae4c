/*
 * Decides which shares the section lists and carries out stopping a share and sweeping ghost room
 * shares. The list functions are plain filters, while the two tasks work through the callbacks in
 * env_. The flags busy_ and sweeping_ stay set across the awaits, so the interface can read the
 * state while a task is suspended. A stop reports to the user by toast, a sweep only to the log.
 */
#include "app/ui/shares/core/share_section_logic.h"

#include "app/core/app_error.h"
#include "app/core/i18n.h"

namespace torvane::app::ui {

namespace {

// Prefers the message an AppError carries over the general what() text.
QString errorOf(const std::exception& e) {
  if (const auto* a = dynamic_cast<const AppError*>(&e)) return a->message();
  return QString::fromUtf8(e.what());
}

}  // namespace

std::vector<ShareFolder> visibleShares(const std::vector<ShareFolder>& all) {
  std::vector<ShareFolder> out;
  for (const ShareFolder& s : all)
    if (!s.received) out.push_back(s);
  return out;
}

// Expects a list already filtered by visibleShares, as received shares are not tested again. The
// ghost test may look at the disk for each share.
std::vector<ShareFolder> myShares(const std::vector<ShareFolder>& visible, const RoomFolderSet& rooms) {
  std::vector<ShareFolder> out;
  for (const ShareFolder& s : visible)
    if (s.origin == QLatin1String("user") && !isGhostRoomShare(s.path, rooms)) out.push_back(s);
  return out;
}

// Gives the unit without the number. Only English depends on n: 1 gives "folder", 0 and 2 give
// "folders".
QString sharedFoldersUnit(int n) {
  return i18n::tr(QStringLiteral("개"), n == 1 ? QStringLiteral("folder") : QStringLiteral("folders"),
                  {QStringLiteral("个"), QStringLiteral("個"), QStringLiteral("個")});
}

QString receivedDevicesUnit(int n) {
  return i18n::tr(QStringLiteral("대의 기기"), n == 1 ? QStringLiteral("device") : QStringLiteral("devices"),
                  {QStringLiteral("台设备"), QStringLiteral("台裝置"), QStringLiteral("台の機器")});
}

// Meant to follow the online count: a total of 5 gives "/ 5 online".
QString onlineUnit(int total) {
  const QString t = QString::number(total);
  return i18n::tr(QStringLiteral("/ %1 온라인").arg(t), QStringLiteral("/ %1 online").arg(t),
                  {QStringLiteral("/ %1 在线").arg(t), QStringLiteral("/ %1 上線").arg(t),
                   QStringLiteral("/ %1 オンライン").arg(t)});
}

// The object must outlive the task, which resumes into its members. An account folder is left
// alone silently, before busy_ is touched.
QCoro::Task<void> ShareSectionLogic::remove(ShareFolder share) {
  if (isAccountFolderPath(share.path)) co_return;
  busy_ = true;
  const QString name = share.name();
  try {
    co_await env_.removeShare(share.path);
    env_.toast(i18n::tr(QStringLiteral("%1 공유 중지됨").arg(name), QStringLiteral("Stopped sharing %1").arg(name),
                        {QStringLiteral("已停止共享 %1").arg(name), QStringLiteral("已停止共享 %1").arg(name),
                         QStringLiteral("%1 の共有を停止しました").arg(name)}),
               false);
  } catch (const std::exception& e) {
    // The failure ends here as a toast and is not rethrown, so the line that clears busy_ is still
    // reached.
    const QString err = errorOf(e);
    env_.toast(i18n::tr(QStringLiteral("중지 실패: %1").arg(err), QStringLiteral("Stop failed: %1").arg(err),
                        {QStringLiteral("停止失败: %1").arg(err), QStringLiteral("停止失敗: %1").arg(err),
                         QStringLiteral("停止に失敗: %1").arg(err)}),
               true);
  }
  busy_ = false;
}

QCoro::Task<void> ShareSectionLogic::sweepGhostShares(std::vector<ShareFolder> visible) {
  // A call made while another sweep is suspended returns at once. No await lies between this test
  // and setting the flag, so two sweeps on one thread cannot both pass.
  if (sweeping_) co_return;
  const RoomFolderSet rooms = env_.roomFolders();
  std::vector<QString> todo;
  for (const ShareFolder& s : visible)
    if (!swept_.count(s.path) && isSweepableGhostShare(s.path, rooms)) todo.push_back(s.path);
  if (todo.empty()) co_return;
  sweeping_ = true;
  try {
    for (const QString& path : todo) {
      // Recorded before the await, so a failed removal also counts and is not tried again by later
      // sweeps.
      swept_.insert(path);
      // The inner try keeps one refusal from stopping the remaining paths.
      try {
        co_await env_.removeShare(path);
        env_.log(QStringLiteral("§6bd.9 ghost room share unregistered: ") + path);
      } catch (const std::exception& e) {
        env_.log(QStringLiteral("§6bd.9 ghost room share unregister failed (") + path + QStringLiteral("): ") +
                 errorOf(e));
      }
    }
    // One refresh serves the whole batch, even if removals failed.
    co_await env_.refreshShares();
  } catch (...) {
    env_.log(QStringLiteral("ghost room share sweep: ") + errorText(std::current_exception()));
  }
  sweeping_ = false;
}

}  // namespace torvane::app::ui
