/*
 * Keeps the sidebar's width in a JSON file, runs the steps that create a room or a chat, and
 * checks what is typed into the new-room dialog. Creating a room takes two rounds: createRoom
 * finds a base folder and emits newRoomDialogRequested, then createWith takes the dialog's folder
 * and name to the chat store. NewRoomForm derives its texts from the base folder, parent, name and
 * picked folder whenever they are read. Objects made by QML have no chat until classBegin has run.
 */
#include "app/ui/shell/sidebar_controller.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJSEngine>
#include <QPointer>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include "app/chat/store/thread_titles.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "app/ui/shell/shell_texts.h"

namespace torvane::app::ui {
namespace {
const char* const kWidthFile = "sidebar_width_prefs.json";
std::optional<QString> widthFile() {
  const auto dir = supportDir();
  if (!dir) return std::nullopt;
  return QDir(*dir).filePath(QString::fromLatin1(kWidthFile));
}
// Starts empty and lives as long as the program. createRoomTask tests it before the call, because
// calling an empty std::function throws.
HostMemberDir& hostMemberDir() {
  static HostMemberDir p;
  return p;
}
FolderPicker& folderPicker() {
  static FolderPicker p;
  return p;
}
std::optional<QString> dialogPick(const QString& confirm) {
  QFileDialog dlg;
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOption(QFileDialog::ShowDirsOnly);
  dlg.setLabelText(QFileDialog::Accept, confirm);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
  return dlg.selectedFiles().first();
}
QString tx(const char* key) { return shellText(QString::fromLatin1(key)); }
}  // namespace

// ---- width ----

SidebarWidthPrefs* SidebarWidthPrefs::create(QQmlEngine* qml, QJSEngine* js) {
  return qml::singletonPart(qml, js, &qml::CoreParts::sidebarWidth, "SidebarWidthPrefs");
}

double SidebarWidthPrefs::clamp(double w) { return std::clamp(w, kMin, kMax); }

void SidebarWidthPrefs::load() {
  if (loaded_) return;
  // Set before the file is tried, so a missing or unreadable file is not tried again until reset()
  // clears the flag.
  loaded_ = true;
  const auto path = widthFile();
  if (!path) return;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) return;
  // With exceptions off, broken JSON yields a discarded value, which is not an object, so the
  // width stays as it is.
  const auto j = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
  if (!j.is_object()) return;
  const auto it = j.find("width");
  if (it == j.end() || !it->is_number()) return;
  const double w = clamp(it->get<double>());
  if (w != width_) {
    width_ = w;
    emit widthChanged();
  }
}

void SidebarWidthPrefs::setWidth(double w) {
  // The comparison comes after clamping, so pulling on past a limit emits nothing: at 480, a
  // request for 500 becomes 480 and returns.
  const double c = clamp(w);
  if (c == width_) return;
  width_ = c;
  emit widthChanged();
}

void SidebarWidthPrefs::save() {
  const auto path = widthFile();
  if (!path) return;
  nlohmann::ordered_json j;
  j["width"] = width_;
  // QSaveFile writes to a temporary file and puts it in place at commit(), so a write that fails
  // midway leaves the previous file whole.
  QSaveFile f(*path);
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write(QByteArray::fromStdString(j.dump()));
  f.commit();
}

void SidebarWidthPrefs::resetWidth() {
  setWidth(kDefault);
  save();
}

void SidebarWidthPrefs::reset() {
  loaded_ = false;
  setWidth(kDefault);
}

// ---- new project ----

void setHostMemberDirProvider(HostMemberDir provider) { hostMemberDir() = std::move(provider); }
void setFolderPicker(FolderPicker picker) { folderPicker() = std::move(picker); }

SidebarController::SidebarController(chat::ChatService& chat, AppShell& shell, QObject* parent)
    : QObject(parent), chat_(&chat), shell_(&shell) {
  QObject::connect(&chat_->store(), &chat::ChatStore::threadsChanged, this, &SidebarController::pickRoomHintChanged);
}

void SidebarController::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  chat_ = core.chat;
  shell_ = core.shell;
  QObject::connect(&chat_->store(), &chat::ChatStore::threadsChanged, this, &SidebarController::pickRoomHintChanged);
}

QString SidebarController::pickRoomHint() const {
  return tx("tapProject") + shellCount(chat_->store().roomThreads().size(), true);
}

void SidebarController::createRoom() { detach(createRoomTask(), QStringLiteral("sidebar new project")); }
void SidebarController::createWith(const QString& folder, const QString& name) {
  detach(createWithTask(folder, name), QStringLiteral("sidebar new project"));
}

void SidebarController::newChat() {
  chat::ChatService& cs = *chat_;
  // The new thread is not awaited: selectRequested goes out without waiting for it to finish.
  cs.detach(cs.store().newThread(), QStringLiteral("sidebar newThread"));
  emit selectRequested(4);
}

QCoro::Task<void> SidebarController::createRoomTask() {
  // The controller can be destroyed while the task is suspended; after the co_await this pointer
  // tells whether its signals may still be emitted.
  QPointer<SidebarController> self(this);
  chat::ChatService& cs = *chat_;
  const chat::ChatSettings& s = cs.store().settings();
  std::optional<QString> base;
  // Three cases: a borrowed engine gets its folder from the host, a device with no remote host
  // uses its own root folder, and one with a remote host but no borrowed engine sends the dialog
  // an empty base.
  if (s.borrowedEngine) {
    // The member folder on the borrowed AI host, mounted when needed.
    base = co_await (hostMemberDir() ? hostMemberDir()() : cs.ensureHostMemberDir());
    if (!self) co_return;
  } else if (!s.remoteHostVid && !s.remoteHost) {
    const auto root = cs.folders().rootPrefs().current();
    if (root && !root->trimmed().isEmpty()) {
      // The root may not exist yet, so it is created before the pending folders are attached. The
      // dialog does not wait for the attaching.
      QDir().mkpath(*root);
      base = root;
      cs.detach(cs.folders().attachPendingRoomFolders(), QStringLiteral("sidebar attachPendingRoomFolders"));
    }
  }
  emit newRoomDialogRequested(base.value_or(QString()));
}

QCoro::Task<void> SidebarController::createWithTask(QString folder, QString name) {
  QPointer<SidebarController> self(this);
  chat::ChatStore& store = chat_->store();
  AppShell* shell = shell_;
  // A client passes no folder to the store, even if the dialog supplied one.
  const std::optional<QString> folderArg = store.isClient() || folder.isEmpty() ? std::nullopt
                                                                                : std::optional<QString>(folder);
  const std::optional<QString> title = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
  co_await store.newRoom(title, folderArg);
  if (!self) co_return;
  emit selectRequested(1);
  // Read only after newRoom has finished. A current room with a folder ends the task; no room or
  // an empty folder leads to the notice.
  const chat::ChatThread* room = store.currentRoom();
  if (room && room->folder && !room->folder->isEmpty()) co_return;
  shell->showMessage(tx("noFolderSnack"), AppShell::normal, 6000);
}

// ---- the dialog's form ----

void NewRoomForm::classBegin() { chat_ = qml::coreParts(this).chat; }

void NewRoomForm::setBaseFolder(const QString& f) {
  if (f == base_) return;
  base_ = f;
  emit baseFolderChanged();
  emit previewChanged();
}

void NewRoomForm::setParentId(const QString& id) {
  if (id == parent_) return;
  parent_ = id;
  // The cached titles belong to the old parent. They are dropped before the signals go out,
  // because QML reads errorText and canCreate again in answer.
  siblingsTaken_ = false;
  emit parentChanged();
  emit nameCheckChanged();
  emit previewChanged();
}

void NewRoomForm::setName(const QString& n) {
  if (n == name_) return;
  name_ = n;
  emit nameChanged();
  emit nameCheckChanged();
  emit previewChanged();
}

void NewRoomForm::setFolderOpen(bool v) {
  if (v == folderOpen_) return;
  folderOpen_ = v;
  emit folderOpenChanged();
}

std::optional<QString> NewRoomForm::parentOpt() const {
  return parent_.isEmpty() ? std::nullopt : std::optional<QString>(parent_);
}

// The sibling titles are fetched on the first check after a parent change and then reused, so
// typing a name does not query the store at each key. The getters that call this are const, hence
// the const_cast.
std::optional<QString> NewRoomForm::duplicate() const {
  if (!siblingsTaken_) {
    auto* self = const_cast<NewRoomForm*>(this);
    self->siblings_ = chat_->store().roomSiblingTitles(parentOpt());
    self->siblingsTaken_ = true;
  }
  return chat::duplicateRoomName(name_.trimmed(), siblings_);
}

QString NewRoomForm::folderName() const {
  const QString n = name_.trimmed();
  if (n.isEmpty()) return {};
  return chat::sanitizeRoomDirName(n, i18n::currentLang() == AppLang::ko ? QStringLiteral("ko") : QStringLiteral("en"));
}

QString NewRoomForm::title() const { return parent_.isEmpty() ? tx("newProject") : tx("newSubRoom"); }

QString NewRoomForm::conflictLabel(const QString& name) const {
  const chat::ChatThread* room = chat_->store().roomNameConflict(name, parentOpt());
  QString label = room ? chat::shownTitle(room->title) : name;
  if (room) {
    // The creation day, in local time, tells rooms with the same title apart. Month and day are
    // padded to two digits: 5 March 2024 reads 2024.03.05. An id without a date leaves the title
    // alone.
    if (const auto at = chat::roomCreatedAtFromId(room->id)) {
      const QDate day = at->toLocalTime().date();
      label += QStringLiteral(" · %1.%2.%3")
                   .arg(day.year())
                   .arg(day.month(), 2, 10, QLatin1Char('0'))
                   .arg(day.day(), 2, 10, QLatin1Char('0'));
    }
  }
  return label;
}

QString NewRoomForm::errorText() const {
  const auto dup = duplicate();
  return dup ? tx("duplicate") + conflictLabel(*dup) : QString();
}

QString NewRoomForm::note() const {
  if (shownFolder().isEmpty()) return tx("noRootNote");
  return parent_.isEmpty() ? tx("roomNote") : tx("subRoomNote");
}

QString NewRoomForm::preview() const {
  if (shownFolder().isEmpty()) return {};
  const QString fn = folderName();
  return chat::joinPath(shownFolder(), fn.isEmpty() ? tx("noName") : fn);
}

QString NewRoomForm::sanitizedNote() const {
  const QString fn = folderName();
  // Both sides are trimmed, so spaces around the name do not bring up the note; only a real change
  // to the folder name does.
  if (shownFolder().isEmpty() || fn.isEmpty() || fn == name_.trimmed()) return {};
  return tx("sanitizedA") + name_.trimmed() + tx("sanitizedB");
}

bool NewRoomForm::folderToggle() const { return parent_.isEmpty() && !chat_->store().isClient(); }

void NewRoomForm::pickFolder() {
  std::optional<QString> picked;
  try {
    // An installed picker replaces the dialog. If either throws, the error is logged and the
    // earlier pick stays.
    picked = folderPicker() ? folderPicker()(tx("pickFolderConfirm")) : dialogPick(tx("pickFolderConfirm"));
  } catch (...) {
    logToAppLog(QStringLiteral("new room: folder picker failed: ") +
                ::torvane::app::errorText(std::current_exception()));
    return;
  }
  if (!picked || picked->trimmed().isEmpty()) return;
  if (picked_ == picked->trimmed()) return;
  picked_ = picked->trimmed();
  emit pickedFolderChanged();
  emit previewChanged();
}

}  // namespace torvane::app::ui
