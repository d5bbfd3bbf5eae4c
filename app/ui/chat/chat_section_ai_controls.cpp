/*
 * Runs the AI side of a chat section: picking a model, the room's AI switch, attaching files,
 * approving uploads, guest-room bars, AI questions and proposals. classBegin takes the engine's
 * environment and componentComplete connects the sources; store and hook changes then pass through
 * onStoreChanged into refresh, which announces the values that differ. Presses go the other way
 * through functions in env_, with asynchronous work handed to the service's detach. Questions to
 * the user's AI are shared by the sections of a chat service: its one AiQueryPrompter holds the
 * open question and a single section presents it.
 */
#include "app/ui/chat/chat_section_ai_controls.h"

#include <QCoroSignal>
#include <QTimer>
#include <map>

#include "app/chat/store/thread_titles.h"
#include "app/chat/chat_ai_hooks.h"
#include "app/chat/attachments/attach_gate.h"
#include "app/chat/voice/meeting_recorder.h"
#include "app/chat/chat_service.h"
#include "app/core/display_name.h"
#include "app/core/folder_dialog.h"
#include "app/core/i18n.h"
#include "app/ui/chat/bubble_controller.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_section_voice.h"
#include "app/ui/chat/core/composer_rules.h"
#include "app/ui/kit/qo_theme.h"
#include "app/ui/kit/theme.h"

namespace torvane::app::ui {

using i18n::t5;

namespace {

// The figures are only text for the card; nothing here compares sizes. The switch has no default,
// so compilers can warn when a reason is added, and a value outside the cases gives an empty
// label.
QString gateReasonLabel(chat::AttachGateReason r) {
  switch (r) {
    case chat::AttachGateReason::size: return QStringLiteral("100MB 초과");
    case chat::AttachGateReason::quota: return QStringLiteral("1시간 누적 500MB 초과");
    case chat::AttachGateReason::disk: return QStringLiteral("호스트 디스크 여유 10GB 미만");
  }
  return QString();
}

}  // namespace

// ---- the environment ----

ChatAiControlsEnv ChatAiControlsEnv::appDefaults(const ChatSectionEnv& section, const ChatVoiceEnv& voice) {
  // The functions keep the addresses of `section` and `voice`, so both must outlive this
  // environment and its copies, including the one each ChatAiControls takes in classBegin.
  ChatAiControlsEnv e;
  // Read at each call: the section's chat may be handed over after these are made.
  auto service = [sec = &section]() -> chat::ChatService& { return sec->service(); };
  // Null while the service has no AI hooks, so each default that uses the hooks checks for that
  // and falls back to doing nothing or to an empty answer.
  auto chatAi = [service] { return service().ai(); };
  e.modelEngineKind = [service] { return modelEngineOf(service()).kind; };
  // The strings are taken by value because the coroutine's frame must own them: the caller's
  // temporaries are gone by the time a suspended call resumes.
  e.setThreadModel = [service](QString id, QString model, QString why) -> QCoro::Task<void> {
    if (auto* ai = service().ai()) co_await ai->setThreadModel(id, model, why);
  };
  e.switchModelNow = [service](QString id, QString model, QString why) -> QCoro::Task<void> {
    if (auto* ai = service().ai()) co_await ai->switchModelNow(id, model, why);
  };
  e.aiAssistFor = [service](const chat::ChatThread& t) {
    if (auto* ai = service().ai()) return ai->aiAssistFor(t);
    // Without AI hooks the stored settings decide. A plain thread counts as on; a room is on only
    // when its entry exists and is true, so a room missing from the map is off.
    const auto& rooms = service().store().settings().aiAssistRooms;
    const auto it = rooms.find(t.id);
    return !t.isRoom || (it != rooms.end() && it->second);
  };
  e.setAiAssist = [service](QString roomId, bool on) { return service().setAiAssist(roomId, on); };
  e.setupPending = [chatAi] {
    auto* ai = chatAi();
    return ai && ai->setupHint().has_value();
  };
  e.openFiles = [](bool media) -> QCoro::Task<QStringList> {
    co_return co_await pickFilesDialog(
        media ? QStringLiteral("Images and videos (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic *.mp4 *.mov *.m4v "
                               "*.webm *.avi *.mkv)")
              : QString());
  };
  // Reads the voice environment at each call, so a recorder supplied later is seen; with no
  // recorder function the answer is false.
  e.recording = [v = &voice] { return v->recorder && v->recorder().recording(); };
  e.attachGate = [service]() -> chat::AttachGate* { return &service().attachments().gate(); };
  e.retryGuestRoomNow = [service](QString roomId) { return service().retryGuestRoomNow(std::move(roomId)); };
  e.deleteThread = [service](QString id) { return service().store().deleteThread(id); };
  // Copies the service's asks into the interface's own type. Without hooks the list is empty,
  // which maybeShow treats as nothing to ask.
  e.aiQueryAsks = [chatAi] {
    std::vector<AiQueryAsk> out;
    if (auto* ai = chatAi()) {
      for (const chat::AiQueryAsk& a : ai->aiQueryAsks())
        out.push_back(AiQueryAsk{a.qid, a.threadId, a.sender, a.text, a.isOrder});
    }
    return out;
  };
  e.respondAiQueryAsk = [chatAi](AiQueryAsk ask, bool yes) -> QCoro::Task<void> {
    if (auto* ai = chatAi()) co_await ai->respondAiQueryAsk(ask.id, yes);
  };
  // The hook's call is a plain one; the coroutine around it only provides the task that detach
  // expects.
  e.respondAiProposal = [chatAi](chat::AiProposal p, bool yes) -> QCoro::Task<void> {
    if (auto* ai = chatAi()) ai->respondAiProposal(std::move(p), yes);
    co_return;
  };
  e.aiProposalFor = [chatAi](const QString& id) -> std::optional<chat::AiProposal> {
    auto* ai = chatAi();
    return ai ? ai->aiProposalFor(id) : std::nullopt;
  };
  // componentComplete asks for these once, so only a hooks object present by then is followed.
  e.notifiers = [chatAi]() -> std::vector<QObject*> {
    if (auto* ai = chatAi(); ai && ai->changes()) return {ai->changes()};
    return {};
  };
  return e;
}

// ---- the app's query prompt ----

AiQueryPrompter& AiQueryPrompter::of(chat::ChatService& svc, const ChatAiControlsEnv& env) {
  // Keyed by the service's address and held weakly. The prompter is a child of its service and
  // dies with it, which turns the entry null, so a later service at the same address gets a new
  // prompter instead of a dangling one.
  static std::map<const chat::ChatService*, QPointer<AiQueryPrompter>> prompters;
  QPointer<AiQueryPrompter>& p = prompters[&svc];
  // `env` counts only for the call that creates the prompter; later callers for the same service
  // share the first one's environment.
  if (!p) p = new AiQueryPrompter(svc, env);
  return *p;
}

AiQueryPrompter::AiQueryPrompter(chat::ChatService& svc, const ChatAiControlsEnv& env)
    : QObject(&svc), svc_(svc), env_(env) {}

void AiQueryPrompter::enlist(ChatAiControls* c) {
  sections_.emplace_back(c);
  emit changed();
}

void AiQueryPrompter::leave(ChatAiControls* c) {
  // Also drops sections that were destroyed without leaving, whose pointers have become null.
  std::erase_if(sections_, [c](const QPointer<ChatAiControls>& s) { return !s || s == c; });
  emit changed();
}

// Picks the one section that shows the question: the first shown one in order of enlisting, or the
// first living one when none is shown. With A hidden and B and C shown it is B; with all three
// hidden it is A. Null means nobody can ask.
ChatAiControls* AiQueryPrompter::presenter() const {
  ChatAiControls* first = nullptr;
  for (const auto& s : sections_) {
    if (!s) continue;
    if (s->shown()) return s;
    if (!first) first = s;
  }
  return first;
}

// Opens the first ask not yet answered here. One question is open at a time, and without a
// presenter none is opened, since nobody could answer it; the asks stay in the list for the next
// call.
void AiQueryPrompter::maybeShow() {
  if (open_ || !presenter()) return;
  const auto& list = env_.aiQueryAsks;
  if (!list) return;
  for (const AiQueryAsk& a : list()) {
    if (answered_.count(a.id)) continue;
    open_ = a;
    emit changed();
    return;
  }
}

void AiQueryPrompter::answer(bool yes) {
  if (!open_) return;
  // The question is taken out before anything else runs, so a second press finds none open.
  // Recording its id keeps maybeShow from opening it again while the service still lists it.
  const AiQueryAsk ask = *std::exchange(open_, std::nullopt);
  answered_.insert(ask.id);
  const ChatAiControlsEnv& env = env_;
  // An ask that left the list meanwhile (answered elsewhere, expired) is not answered again.
  bool pending = false;
  if (env.aiQueryAsks)
    for (const AiQueryAsk& a : env.aiQueryAsks()) pending = pending || a.id == ask.id;
  if (pending && env.respondAiQueryAsk)
    svc_.detach(env.respondAiQueryAsk(ask, yes), QStringLiteral("ChatService.respondAiQueryAsk"));
  emit changed();
  // The next waiting ask follows at once. With asks 1 and 2 listed, answering 1 makes maybeShow
  // skip it and open 2.
  maybeShow();
}

// ---- the controls ----

ChatAiControls::ChatAiControls(QObject* parent) : QObject(parent) {}

void ChatAiControls::classBegin() {
  // Must run before anything that needs the service, since svc() and prompter() go through envs_.
  envs_ = &chatScreensOf(this);
  env_ = envs_->aiControls;
}

ChatAiControls::~ChatAiControls() {
  mounted_ = false;
  // The connections are cut before leave(), because leave() emits changed, which would otherwise
  // reach askChanged on an object already being destroyed.
  for (const auto& c : links_) disconnect(c);
  // envs_ is null when classBegin never ran; there is no service to look up then and this object
  // was never enlisted.
  if (envs_) prompter().leave(this);
}

chat::ChatService& ChatAiControls::svc() const { return envs_->section.service(); }

AiQueryPrompter& ChatAiControls::prompter() const { return AiQueryPrompter::of(svc(), envs_->aiControls); }

const chat::ChatThread* ChatAiControls::current() const { return svc().store().current(); }

void ChatAiControls::componentComplete() {
  mounted_ = true;
  auto& store = svc().store();
  for (auto sig : {&chat::ChatStore::threadsChanged, &chat::ChatStore::currentChanged, &chat::ChatStore::busyChanged,
                   &chat::ChatStore::composerQuotesChanged, &chat::ChatStore::settingsChanged}) {
    links_.push_back(connect(&store, sig, this, &ChatAiControls::onStoreChanged));
  }
  if (env_.notifiers) {
    for (QObject* o : env_.notifiers()) {
      // The notifiers are known only as QObject, so the connection goes by signal name, and each
      // of them must have a changed() signal.
      links_.push_back(connect(o, SIGNAL(changed()), this, SLOT(onNotified())));
      // The two further signals are optional. Looking them up first avoids Qt's warning about
      // connecting to a signal that does not exist.
      if (o->metaObject()->indexOfSignal("proposalsChanged()") >= 0)
        links_.push_back(connect(o, SIGNAL(proposalsChanged()), this, SLOT(onNotified())));
      if (o->metaObject()->indexOfSignal("aiQueriesChanged()") >= 0)
        links_.push_back(connect(o, SIGNAL(aiQueriesChanged()), this, SLOT(onNotified())));
    }
  }
  if (chat::AttachGate* gate = env_.attachGate ? env_.attachGate() : nullptr)
    links_.push_back(connect(gate, &chat::AttachGate::pendingChanged, this, &ChatAiControls::onAttachGate));
  // The rows of an open model sheet carry colours, and refresh does not compare the sheet, so it
  // is announced separately.
  links_.push_back(connect(&Theme::instance(), &Theme::paletteChanged, this, [this] {
    refresh();
    if (sheet_) emit modelSheetChanged();
  }));
  AiQueryPrompter& asks = prompter();
  // Connected before enlist(), whose changed signal then reaches this section too. Enlisting in
  // turn comes before onStoreChanged, because maybeShow opens nothing until there is a presenter.
  links_.push_back(connect(&asks, &AiQueryPrompter::changed, this, &ChatAiControls::askChanged));
  asks.enlist(this);
  onStoreChanged();
  // Requests already pending before the connection open the dialog here; no signal would come for
  // them.
  onAttachGate();
}

void ChatAiControls::onNotified() { onStoreChanged(); }

void ChatAiControls::onStoreChanged() {
  // Store signals can arrive around construction and teardown; values are read only between
  // componentComplete and the destructor.
  if (!mounted_) return;
  refresh();
  prompter().maybeShow();
}

void ChatAiControls::refresh() {
  // Paired by position with `notifiers` below: a value added here needs its signal at the same
  // index. The switch and the engine state share one entry, so a change in either emits
  // aiSwitchChanged once.
  const QVariant now[] = {
      texts(), modelPickerAvailable(), QVariantList{aiSwitch(), aiEngineOff()}, guestBar(), proposal(),
  };
  static constexpr void (ChatAiControls::*notifiers[])() = {
      &ChatAiControls::textsChanged,    &ChatAiControls::modelPickerChanged, &ChatAiControls::aiSwitchChanged,
      &ChatAiControls::guestBarChanged, &ChatAiControls::proposalChanged,
  };
  lastShown_.announce(*this, now, notifiers);
}

void ChatAiControls::setSection(ChatSectionController* s) {
  if (section_ == s) return;
  section_ = s;
  emit sectionChanged();
}

void ChatAiControls::setShown(bool v) {
  if (shown_ == v) return;
  shown_ = v;
  // presenter() depends on which sections are shown, so the open question may now belong to
  // another section.
  prompter().presentersChanged();
}

void ChatAiControls::setSnackHost(QObject* h) {
  if (snackHost_ == h) return;
  snackHost_ = h;
  // The snack host has no signal of its own; sectionChanged announces it as well.
  emit sectionChanged();
}

QVariantMap ChatAiControls::texts() const {
  return {
      {QStringLiteral("cancel"), t5("취소", "Cancel", "取消", "取消", "キャンセル")},
      {QStringLiteral("delete"), t5("삭제", "Delete", "删除", "刪除", "削除")},
      {QStringLiteral("hostDown"),
       t5("호스트가 오프라인이라 보낼 수 없습니다", "The host is offline — you cannot send", "主机离线，无法发送",
          "主機離線，無法傳送", "ホストがオフラインのため送信できません")},
      {QStringLiteral("retry"), t5("다시 시도", "Retry", "重试", "重試", "再試行")},
      {QStringLiteral("deleteRoom"), t5("방 지우기", "Delete room", "删除房间", "刪除房間", "ルームを削除")},
      {QStringLiteral("no"), t5("아니요", "No", "否", "否", "いいえ")},
      {QStringLiteral("answer"),
       t5("내 AI로 답하기", "Answer with my AI", "用我的 AI 回答", "用我的 AI 回答", "自分のAIで答える")},
      {QStringLiteral("send"), t5("보내기", "Send", "发送", "發送", "送信")},
      {QStringLiteral("allow"), QStringLiteral("허용")},
      {QStringLiteral("refuse"), QStringLiteral("거부")},
      {QStringLiteral("allowAll"), QStringLiteral("전체 허용")},
      {QStringLiteral("refuseAll"), QStringLiteral("전체 거부")},
  };
}

// ---- the model sheet ----

bool ChatAiControls::modelPickerAvailable() const {
  const auto* t = current();
  // Guest rooms offer no model choice, nor does an engine whose ladder is empty. The sheet and the
  // attach tile both depend on this test.
  return t && !svc().store().isGuestRoom(t->id) && !bubble::ladderFor(env_.modelEngineKind()).isEmpty();
}

void ChatAiControls::openModelSheet(bool running) {
  const auto* t = current();
  if (!t || !modelPickerAvailable()) return;
  // The sheet is a snapshot that carries its thread's id, so a pick made after the user moved to
  // another thread still applies to the one it was opened for.
  sheet_ = aictl::buildModelSheet(t->id, env_.modelEngineKind(), t->modelChoice, t->autoModel, running);
  emit modelSheetChanged();
}

void ChatAiControls::closeModelSheet() {
  if (!sheet_) return;
  sheet_.reset();
  emit modelSheetChanged();
}

QVariantMap ChatAiControls::modelSheet() const {
  if (!sheet_) return {};
  QVariantList rows;
  for (const auto& r : sheet_->rows) {
    // The chosen row gets the palette's primary text colour, whatever ink the rule gave it.
    // Colours are resolved at each read, which is why a palette change only needs the signal.
    rows << QVariantMap{{QStringLiteral("id"), r.id},
                        {QStringLiteral("label"), r.label},
                        {QStringLiteral("note"), r.note},
                        {QStringLiteral("chosen"), r.chosen},
                        {QStringLiteral("ink"),
                         r.chosen ? QColor::fromRgba(QoPalette::active().textPrimary) : inkColor(r.ink)}};
  }
  return {{QStringLiteral("header"), sheet_->header},
          {QStringLiteral("footnote"), sheet_->footnote},
          {QStringLiteral("running"), sheet_->running},
          {QStringLiteral("rows"), rows}};
}

void ChatAiControls::pickModel(int row) {
  if (!sheet_) return;
  // Moved out and announced as closed before the pick is applied, so a second press on a row finds
  // no sheet and cannot start another change.
  const aictl::ModelSheet sheet = *std::exchange(sheet_, std::nullopt);
  emit modelSheetChanged();
  const aictl::ModelPick p = aictl::pickModel(sheet, row);
  if (p.call == aictl::ModelPick::none) return;
  // `row` comes from the view and serves as an index only after pickModel has returned a call for
  // it; keep the check for `none` above this line.
  const QString entry = sheet.rows[static_cast<size_t>(row)].id;
  if (p.call == aictl::ModelPick::switchNow) {
    if (env_.switchModelNow)
      svc().detach(env_.switchModelNow(sheet.threadId, entry, p.reason), QStringLiteral("ChatService.switchModelNow"));
  } else if (env_.setThreadModel) {
    svc().detach(env_.setThreadModel(sheet.threadId, entry, p.reason), QStringLiteral("ChatService.setThreadModel"));
  }
  if (!mounted_) return;
  // The started call may already have changed the thread, so the strips are brought up to date
  // before the notice appears.
  refresh();
  snackNotice(p.notice, p.noticeMs);
}

// ---- the AI switch ----

bool ChatAiControls::aiEngineOff() const { return env_.setupPending && env_.setupPending(); }

QVariantMap ChatAiControls::aiSwitch() const {
  const auto* t = current();
  if (!t || !t->isRoom) return {{QStringLiteral("shown"), false}};
  // Pending quotes make the switch read on without touching the stored setting: with one quote and
  // the setting off, `on` is true. Plain threads return above with only `shown` set to false.
  const bool on = !svc().store().composerQuotes(t->id).empty() || (env_.aiAssistFor && env_.aiAssistFor(*t));
  const bool off = aiEngineOff();
  return {{QStringLiteral("shown"), true},
          {QStringLiteral("on"), on},
          {QStringLiteral("off"), off},
          {QStringLiteral("tip"), aictl::aiSwitchTip(off, on)}};
}

void ChatAiControls::toggleAi() {
  const auto* t = current();
  if (!t || !t->isRoom || aiEngineOff() || !env_.setAiAssist) return;
  // Flips the setting itself, not what the switch displays, so quotes do not count here. With the
  // setting off, a press stores true even while a quote already shows the switch as on.
  const bool stored = env_.aiAssistFor && env_.aiAssistFor(*t);
  svc().detach(env_.setAiAssist(t->id, !stored), QStringLiteral("ChatService.setAiAssist"));
}

// ---- the attach sheet ----

bool ChatAiControls::looksLikeImage(const QString& name) { return composer::looksLikeImage(name); }

void ChatAiControls::openAttachSheet() {
  emit unfocus();
  QVariantList tiles;
  auto tile = [&](const char* id, const char* icon, const QString& label, bool record = false) {
    tiles << QVariantMap{{QStringLiteral("tileId"), QLatin1String(id)},
                         {QStringLiteral("icon"), QLatin1String(icon)},
                         {QStringLiteral("label"), label},
                         {QStringLiteral("record"), record}};
  };
  tile("gallery", "photo_library", t5("갤러리", "Gallery", "相册", "相簿", "ギャラリー"));
  tile("file", "document", t5("파일", "File", "文件", "檔案", "ファイル"));
  if (modelPickerAvailable()) tile("model", "sparkles", i18n::tr(QStringLiteral("모델"), QStringLiteral("Model")));
  // Left out while a recording runs, so the sheet cannot start a second one.
  if (!(env_.recording && env_.recording()))
    tile("record", "record", t5("회의 녹음", "Record", "会议录音", "會議錄音", "会議録音"), true);
  attachTiles_.set(tiles);
}

void ChatAiControls::closeAttachSheet() { attachTiles_.set({}); }

// Closes the sheet whatever was chosen, and an unknown id does nothing more. For a recording, the
// environment's startRecording goes first when it is set; otherwise the section starts it.
void ChatAiControls::attachOption(const QString& id) {
  closeAttachSheet();
  if (id == QLatin1String("gallery"))
    svc().detach(attachFiles(true), QStringLiteral("ChatSection._pickGallery"));
  else if (id == QLatin1String("file"))
    svc().detach(attachFiles(false), QStringLiteral("ChatSection._attach"));
  else if (id == QLatin1String("model"))
    openModelSheet(false);
  else if (id == QLatin1String("record") && env_.startRecording)
    env_.startRecording();
  else if (id == QLatin1String("record") && section_)
    section_->startMeetingRecording();
}

QCoro::Task<void> ChatAiControls::attachFiles(bool media) {
  if (!env_.openFiles) co_return;
  // The picker can stay open longer than this object lives, so after the await no member is
  // touched until this pointer has been checked.
  QPointer<ChatAiControls> self(this);
  QStringList files;
  try {
    files = co_await env_.openFiles(media);
  } catch (const std::exception& e) {
    // Only the media picker reports its failure; a failing file dialog leaves no trace.
    if (self && media) self->toastErr(QString::fromUtf8(e.what()));
    co_return;
  }
  // An empty list means nothing was picked. The section is read again after the await because it
  // may have been replaced or cleared while the picker was open.
  if (!self || !self->mounted_ || files.isEmpty() || !self->section_) co_return;
  self->section_->attach(files);
}

void ChatAiControls::toastErr(const QString& text) {
  if (!mounted_ || !snackHost_) return;
  // show is called by name, as the host is only known as a QObject. The arguments are wrapped as
  // QVariant, the type that untyped parameters of a QML function have.
  QMetaObject::invokeMethod(snackHost_, "show", Q_ARG(QVariant, text), Q_ARG(QVariant, true), Q_ARG(QVariant, 0));
}

void ChatAiControls::snackNotice(const QString& text, int ms) {
  if (!mounted_ || !snackHost_) return;
  QMetaObject::invokeMethod(snackHost_, "show", Q_ARG(QVariant, text), Q_ARG(QVariant, false), Q_ARG(QVariant, ms));
}

// ---- the upload approval dialog ----

void ChatAiControls::onAttachGate() {
  if (!mounted_) return;
  chat::AttachGate* gate = env_.attachGate ? env_.attachGate() : nullptr;
  const bool empty = !gate || gate->pendingRequests().empty();
  // Must come before gateCardRows(), which returns no rows while the dialog counts as closed. The
  // first pending request sets the flag here; further ones only add cards.
  if (!gateDialogOpen_ && !empty) gateDialogOpen_ = true;
  gateCards_.set(gateCardRows());
  emit gateChanged();
  if (gateDialogOpen_ && empty) {
    // The last request left: the dialog closes itself after this frame.
    QPointer<ChatAiControls> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self || !self->gateDialogOpen_) return;
      chat::AttachGate* g = self->env_.attachGate ? self->env_.attachGate() : nullptr;
      // Checked again when the timer fires: a request that arrived in between keeps the dialog
      // open instead of closing it over a new card.
      if (g && !g->pendingRequests().empty()) return;
      self->gateDialogOpen_ = false;
      self->gateCards_.set({});
      emit self->gateChanged();
    });
  }
}

QString ChatAiControls::gateTitle() const {
  chat::AttachGate* gate = env_.attachGate ? env_.attachGate() : nullptr;
  const qsizetype n = gate ? static_cast<qsizetype>(gate->pendingRequests().size()) : 0;
  return QStringLiteral("첨부 업로드 승인 (%1건)").arg(n);
}

QVariantList ChatAiControls::gateCardRows() const {
  QVariantList out;
  chat::AttachGate* gate = env_.attachGate ? env_.attachGate() : nullptr;
  if (!gate || !gateDialogOpen_) return out;
  // Empty parts are skipped together with their separator: a request with no device name from room
  // \"Lab\" reads as its size, then \" · Lab\".
  for (const auto& r : gate->pendingRequests()) {
    QString detail = chat::formatGateBytes(r.size);
    if (!r.deviceName.isEmpty()) detail += QStringLiteral(" · ") + r.deviceName;
    if (!r.roomTitle.isEmpty()) detail += QStringLiteral(" · ") + r.roomTitle;
    QStringList reasons;
    for (auto reason : r.reasons) reasons << gateReasonLabel(reason);
    out << QVariantMap{{QStringLiteral("requestId"), r.id},
                       {QStringLiteral("name"), r.name},
                       {QStringLiteral("detail"), detail},
                       {QStringLiteral("reasons"), reasons.join(QStringLiteral(" · "))}};
  }
  return out;
}

void ChatAiControls::decide(const QString& requestId, bool yes) {
  if (chat::AttachGate* gate = env_.attachGate ? env_.attachGate() : nullptr) gate->decide(requestId, yes);
}

void ChatAiControls::decideAll(bool yes) {
  if (chat::AttachGate* gate = env_.attachGate ? env_.attachGate() : nullptr) gate->decideAll(yes);
}

// ---- the guest-room bars ----

QString ChatAiControls::guestBar() const {
  const auto* t = current();
  if (!t || !svc().store().isGuestRoom(t->id)) return QString();
  // Removal is tested first, so a room that is both removed and without its host offers deletion
  // rather than a retry.
  if (t->guestRemoved) return QStringLiteral("removed");
  if (t->guestHostDown) return QStringLiteral("hostDown");
  return QString();
}

void ChatAiControls::retryGuestRoom() {
  const auto* t = current();
  if (!t || !env_.retryGuestRoomNow) return;
  svc().detach(env_.retryGuestRoomNow(t->id), QStringLiteral("ChatService.retryGuestRoomNow"));
}

void ChatAiControls::confirmDeleteRemoved() {
  const auto* t = current();
  // A question that is already open blocks a second one, so a single coroutine at a time waits for
  // deleteAnswered.
  if (!t || !deleteQuestion_.isEmpty()) return;
  svc().detach(confirmDeleteRemovedAsync(t->id), QStringLiteral("ChatSection._confirmDeleteRemoved"));
}

QCoro::Task<void> ChatAiControls::confirmDeleteRemovedAsync(QString threadId) {
  // Found again by id, and used only before the await: the store may change its threads while the
  // question is open, so the pointer must not be kept across it.
  const auto* t = svc().store().find(threadId);
  if (!t) co_return;
  QString title = chat::shownTitle(t->title);
  if (title.isEmpty()) title = t5("이 방", "this room", "此房间", "此房間", "このルーム");
  deleteQuestion_ = {
      {QStringLiteral("title"), t5("방 지우기", "Delete room", "删除房间", "刪除房間", "ルームを削除")},
      {QStringLiteral("body"),
       i18n::tr(
           QStringLiteral("「%1」을(를) 이 기기에서 지웁니다. 여기 남은 메시지도 함께 지워지며 되돌릴 수 없습니다."),
           QStringLiteral("Deletes \"%1\" from this device. The messages left here go with it and cannot be restored."),
           {QStringLiteral("将从此设备删除「%1」。留在这里的消息也会一并删除，且无法恢复。"),
            QStringLiteral("將從此裝置刪除「%1」。留在這裡的訊息也會一併刪除，且無法復原。"),
            QStringLiteral(
                "「%1」をこのデバイスから削除します。ここに残ったメッセージも一緒に削除され、元に戻せません。")})
           .arg(title)}};
  emit deleteChanged();
  QPointer<ChatAiControls> self(this);
  // Waits until answerDelete emits its signal. The id stays in the coroutine's frame, so switching
  // threads meanwhile does not change which room is deleted.
  const bool yes = co_await qCoro(this, &ChatAiControls::deleteAnswered);
  if (!self || !yes || !self->env_.deleteThread) co_return;
  co_await self->env_.deleteThread(threadId);
}

void ChatAiControls::answerDelete(bool yes) {
  if (deleteQuestion_.isEmpty()) return;
  // Cleared before deleteAnswered is emitted, since that signal resumes the waiting coroutine: by
  // then the dialog is gone, a repeated press returns early and a new question may be asked.
  deleteQuestion_.clear();
  emit deleteChanged();
  emit deleteAnswered(yes);
}

// ---- the query prompt ----

QVariantMap ChatAiControls::ask() const {
  const AiQueryPrompter& p = prompter();
  // Every section reads the same prompter, so all but the presenter get an empty map; without this
  // the question would appear once in each of them.
  if (!p.open() || p.presenter() != this) return {};
  const AiQueryAsk& a = *p.open();
  const QString w = display_name::shortDisplayName(a.sender.isEmpty() ? QStringLiteral("?") : a.sender);
  return {
      {QStringLiteral("id"), a.id},
      {QStringLiteral("title"), aictl::askTitle(w, a.isOrder)},
      {QStringLiteral("body"), aictl::askBody(a.text)},
      {QStringLiteral("note"),
       t5("답하면 내 엔진과 구독을 씁니다. 방의 관리 시트에서 자동 / 묻기 / 끄기를 바꿀 수 있습니다.",
          "Answering uses your own engine and subscription. Change auto / ask / off under the room's Manage "
          "sheet.",
          "回答会使用您自己的引擎和订阅。可在房间的管理面板中更改 自动 / 询问 / 关闭。",
          "回答會使用您自己的引擎和訂閱。可在房間的管理面板中變更 自動 / 詢問 / 關閉。",
          "回答には自分のエンジンとサブスクリプションを使います。ルームの管理シートで 自動 / 確認 / オフ を変更できます。")}};
}

void ChatAiControls::answerAsk(bool yes) {
  AiQueryPrompter& p = prompter();
  // Mirrors the check in ask(): a press from a section that stopped presenting must not answer the
  // question another one now shows.
  if (p.presenter() != this) return;
  p.answer(yes);
}

// ---- the proposal card ----

QVariantMap ChatAiControls::proposal() const {
  const auto* t = current();
  if (!t || !t->isRoom || !env_.aiProposalFor) return {};
  const auto p = env_.aiProposalFor(t->id);
  // Remembered for respondProposal, so the answer goes to the proposal last read for the card. It
  // is a side effect of a const getter, and refresh triggers it too by calling proposal().
  shownProposal_ = p;
  if (!p) return {};
  return {{QStringLiteral("order"), p->isOrder},
          {QStringLiteral("heading"),
           p->isOrder ? t5("내 AI가 방의 다른 AI에게 시키려 합니다",
                           "Your AI wants to give the room’s other AIs an order", "您的 AI 想给房间内其他 AI 下达指示",
                           "您的 AI 想給房間內其他 AI 下達指示", "あなたのAIがルームの他のAIに指示を出そうとしています")
                      : t5("내 AI가 방의 다른 AI에게 물어보려 합니다", "Your AI wants to ask the room’s other AIs",
                           "您的 AI 想向房间内其他 AI 提问", "您的 AI 想向房間內其他 AI 提問",
                           "あなたのAIがルームの他のAIに質問しようとしています")},
          {QStringLiteral("text"), p->text},
          {QStringLiteral("targets"), aictl::proposalTargets(p->targets)},
          {QStringLiteral("createdAt"), QVariant::fromValue<qint64>(p->createdAt)}};
}

void ChatAiControls::respondProposal(bool yes) {
  // The proposal as the card shows it: one that replaced it meanwhile stays.
  if (!shownProposal_ || !env_.respondAiProposal) return;
  svc().detach(env_.respondAiProposal(*shownProposal_, yes), QStringLiteral("ChatService.respondAiProposal"));
}

}  // namespace torvane::app::ui
