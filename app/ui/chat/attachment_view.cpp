/*
 * Finds, fetches and opens the local copy of one message attachment for its QML view. Setting the
 * attachment or the origin id runs a lookup through the environment's hooks; a tap then opens the
 * copy that was found, or starts a download that fills in the same path. Opening and downloading
 * are detached coroutines, so each holds the shared alive flag and checks it after waiting, before
 * it touches the object again.
 */
#include "app/ui/chat/attachment_view.h"

#include <QImageReader>

#include "app/chat/attachments/chat_attachments.h"
#include "app/chat/rooms/chat_rooms.h"
#include "app/chat/chat_service.h"
#include "app/chat/store/chat_store.h"
#include "app/core/desktop_open.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/ui/chat/chat_screen_envs.h"

namespace torvane::app::ui {

using i18n::t5;

// The hooks keep the address of section and ask it for the service on each call, so section has to
// outlive the returned environment.
AttachmentViewEnv AttachmentViewEnv::appDefaults(const ChatSectionEnv& section) {
  AttachmentViewEnv e;
  auto svc = [sec = &section] { return &sec->service(); };
  e.resolveEnv = [svc](qint64 originVid) {
    chat::ChatService* s = svc();
    attach::ResolveEnv r;
    // An id of 0, the default of originVid_, never counts as own, even when selfVid() is 0 as
    // well.
    r.ownMessage = originVid != 0 && originVid == s->selfVid();
    r.trustedRoots = s->attachments().trustedLocalRoots();
    r.shareLocal = [s](const chat::ShareRef& ref) { return s->rooms().localPathForShareRef(ref); };
    r.cached = [s](const QString& a) { return s->attachments().cachedAttachment(a); };
    return r;
  };
  e.findCached = [svc](QString a) { return svc()->attachments().findCachedAttachment(a); };
  e.fetch = [svc](QString a, std::optional<QString> thread) {
    return svc()->attachments().fetchAttachment(std::move(a), std::move(thread));
  };
  e.remoteClient = [svc] { return svc()->store().isClient(); };
  e.guestRoom = [svc](QString id) { return svc()->store().isGuestRoom(id); };
  e.hostDown = [svc](QString threadId) { return svc()->guestHostDownFor(threadId); };
  e.open = [](QUrl u) { return openWithDesktop(u.toLocalFile()); };
  return e;
}

AttachmentViewState::AttachmentViewState(QObject* parent) : QObject(parent) {}

// QML calls classBegin before it assigns the declared properties, so env_ is in place when the
// first setAttachment runs resolve(). Until then env_ is null, which is why the other methods test
// it.
void AttachmentViewState::classBegin() { env_ = &chatScreensOf(this).attachmentView; }

AttachmentViewState::~AttachmentViewState() { *alive_ = false; }

void AttachmentViewState::setAttachment(const QString& a) {
  if (a == attachment_) return;
  attachment_ = a;
  localPath_.reset();
  downloading_ = false;
  emit attachmentChanged();
  emit downloadingChanged();
  resolve();
}

void AttachmentViewState::setOriginVid(double v) {
  const auto vid = static_cast<qint64>(v);
  if (vid == originVid_) return;
  originVid_ = vid;
  emit attachmentChanged();
  // The origin decides ownMessage in the resolve environment, so a lookup that failed before may
  // succeed now.
  resolve();
}

void AttachmentViewState::resolve() {
  if (attachment_.isEmpty() || !env_ || !env_->resolveEnv) return;
  std::optional<QString> found = attach::resolveLocal(attachment_, env_->resolveEnv(originVid_));
  // Tried only when resolveLocal finds nothing; a miss in both leaves localPath_ as it is.
  if (!found && env_->findCached) found = env_->findCached(attachment_);
  if (found && found != localPath_) {
    localPath_ = found;
    emit localPathChanged();
  }
}

bool AttachmentViewState::pictureDecodes() const {
  if (!localPath_ || !isImage()) return false;
  QImageReader reader(*localPath_);
  // An image whose size the reader can't tell has an invalid size, which counts as empty and so as
  // not decodable.
  return reader.canRead() && !reader.size().isEmpty();
}

QString AttachmentViewState::openExternallyText() const {
  return t5("기본 앱으로 열기", "Open externally", "用默认应用打开", "用預設應用程式開啟", "既定のアプリで開く");
}

QString AttachmentViewState::closeText() const { return t5("닫기", "Close", "关闭", "關閉", "閉じる"); }

void AttachmentViewState::tap() {
  if (localPath_) {
    openFile();
    return;
  }
  detach(download(), QStringLiteral("AttachmentView.download"));
}

void AttachmentViewState::openFile() {
  if (!localPath_ || !env_ || !env_->open) return;
  detach(openLocal(*localPath_), QStringLiteral("AttachmentView.open"));
}

QCoro::Task<void> AttachmentViewState::openLocal(QString path) {
  const auto alive = alive_;
  // Taken before the wait, since the attachment may be replaced meanwhile and the message should
  // name the file that was tapped.
  const QString shown = name();
  const bool opened = co_await env_->open(QUrl::fromLocalFile(path));
  if (opened || !*alive) co_return;
  emit snack(t5("이 파일을 여는 앱이 이 컴퓨터에 없습니다", "No app on this computer opens this file",
                "这台电脑上没有能打开此文件的应用", "這台電腦上沒有能開啟此檔案的應用程式",
                "このコンピュータにはこのファイルを開くアプリがありません") +
             QStringLiteral(": ") + shown);
}

QCoro::Task<void> AttachmentViewState::download() {
  if (!env_) co_return;
  // A missing hook counts as false, and the guest and host questions are asked only for a
  // non-empty thread id.
  const bool remote = env_->remoteClient && env_->remoteClient();
  const bool guest = !threadId_.isEmpty() && env_->guestRoom && env_->guestRoom(threadId_);
  const bool down = !threadId_.isEmpty() && env_->hostDown && env_->hostDown(threadId_);
  switch (attach::tapStep(downloading_, attachment_, remote, guest, down)) {
    case attach::TapStep::nothing: co_return;
    case attach::TapStep::hostDown:
      emit snack(t5("파일은 호스트 기기에 있습니다 — 호스트가 켜지면 받을 수 있습니다",
                    "The file lives on the host device — you can fetch it once the host is online",
                    "文件在主机设备上 — 主机上线后即可下载", "檔案在主機裝置上 — 主機上線後即可下載",
                    "ファイルはホスト機器にあります — ホストがオンラインになれば取得できます"));
      co_return;
    case attach::TapStep::fetch: break;
  }
  if (!env_->fetch) co_return;
  const QString fetched = attachment_;
  const auto alive = alive_;
  // Set before the wait, so another tap during the fetch reaches tapStep with downloading_ true.
  downloading_ = true;
  emit downloadingChanged();
  const std::optional<QString> result = co_await env_->fetch(fetched, threadId_.isEmpty()
                                                                          ? std::nullopt
                                                                          : std::optional<QString>(threadId_));
  if (!*alive) co_return;
  const attach::FetchEnd end = attach::fetchEnd(true, fetched, attachment_, result);
  // A dropped result leaves downloading_ alone: setAttachment clears it on a change, and by now it
  // may belong to a newer fetch.
  if (end == attach::FetchEnd::dropped) co_return;
  downloading_ = false;
  emit downloadingChanged();
  // A fetched file is never launched here: it shows inline or becomes the link for the next tap.
  if (end != attach::FetchEnd::idle) {
    localPath_ = result;
    emit localPathChanged();
  }
}

}  // namespace torvane::app::ui
