// The meeting recording side of ChatSectionVoice: start with its results, the recording bar's
// values, pause, discard, done, and the parts sent into the thread where the recording began.
#include <QtDebug>
#include <algorithm>
#include <cmath>

#include "app/chat/chat_service.h"
#include "app/chat/voice/meeting_recorder.h"
#include "app/core/i18n.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/chat/chat_section_voice.h"

namespace torvane::app::ui {

namespace {

using i18n::t5;

// The sections alive, oldest first; the newest one receives the recorder's parts.
std::vector<ChatSectionVoice*> liveSections;
// Counts up with each enlisted section and is never reused. The first section gets 1, so 0 stays
// free for a VoiceRef made from a null pointer.
quint64 lastSerial = 0;
// The section that the recorder's callbacks look up when a part arrives. Null means no section is
// there to take it, and the callbacks then do nothing.
ChatSectionVoice* recorderOwner = nullptr;
// The thread the running recording belongs to.
std::optional<QString> recordingThread;

// Pads to two digits, so 3 gives "03" and 12 gives "12"; a number of three digits is kept whole.
QString partNumber(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

// The message for a recording that ended within its first part, so it speaks of no part number.
// `t` is a length already formatted by recordingClock.
QString wholeMeeting(const QString& t) {
  return t5("회의 녹음 (%1) — 회의록으로 정리해 주세요.", "Meeting recording (%1) - please turn it into meeting notes.",
            "会议录音（%1）— 请整理成会议纪要。", "會議錄音（%1）— 請整理成會議紀要。",
            "会議録音（%1）— 議事録にまとめてください。")
      .arg(t);
}

// Both values go in through one arg call, so each translation has to keep %1 for the part and %2
// for the total length.
QString lastPart(const QString& n, const QString& t) {
  return t5("회의 녹음 마지막 조각 %1 (총 %2) — 회의가 끝났습니다. 이 조각까지 전사해 회의록을 완성해 주세요.",
            "Meeting recording final part %1 (%2 total) - the meeting has ended. Transcribe this part and finish the "
            "notes.",
            "会议录音最后一段 %1（共 %2）— 会议已结束。请转写这一段并完成会议纪要。",
            "會議錄音最後一段 %1（共 %2）— 會議已結束。請轉寫這一段並完成會議紀要。",
            "会議録音の最終パート %1（合計 %2）— 会議が終わりました。このパートまで文字起こしして議事録を仕上げてください。")
      .arg(n, t);
}

// The message for a part that arrives while the recording goes on. The one hour is fixed wording
// and is not measured from the file.
QString hourPart(const QString& n) {
  return t5("회의 녹음 조각 %1 (1시간) — 회의가 아직 진행 중입니다. 이 조각을 전사해 회의록 초안을 갱신해 주세요.",
            "Meeting recording part %1 (1 hour) - the meeting is still running. Transcribe this part and update the "
            "running notes.",
            "会议录音第 %1 段（1 小时）— 会议仍在进行。请转写这一段并更新会议纪要草稿。",
            "會議錄音第 %1 段（1 小時）— 會議仍在進行。請轉寫這一段並更新會議紀要草稿。",
            "会議録音のパート %1（1時間）— 会議は進行中です。このパートを文字起こしして議事録の下書きを更新してください。")
      .arg(n);
}

QString stagedBusy() {
  return t5("현재 답변이 끝나면 보내세요 — 녹음은 첨부로 올려 두었습니다.",
            "Send it once the current reply finishes — the recording is staged as an attachment.",
            "请在当前回复结束后发送 — 录音已作为附件暂存。", "請在目前回覆結束後傳送 — 錄音已作為附件暫存。",
            "現在の返信が終わったら送信してください — 録音は添付として置いてあります。");
}

QString stagedElsewhere() {
  return t5("녹음은 녹음을 시작한 대화의 입력창에 첨부로 올려 두었습니다.",
            "The recording is staged as an attachment in the chat where it began.",
            "录音已作为附件暂存在开始录音的对话中。", "錄音已作為附件暫存在開始錄音的對話中。",
            "録音は、録音を始めたチャットに添付として置いてあります。");
}

QString threadGone() {
  return t5("녹음을 시작한 대화가 없어졌습니다 — 녹음은 녹음 폴더에 남아 있습니다.",
            "The chat where the recording began is gone — the recording stays in the recordings folder.",
            "开始录音的对话已不存在 — 录音保留在录音文件夹中。", "開始錄音的對話已不存在 — 錄音保留在錄音資料夾中。",
            "録音を始めたチャットがありません — 録音は録音フォルダーに残っています。");
}

// Where a Linux desktop lets the user pick and unmute the microphone: PulseAudio's volume
// control when it is installed, else the desktop's own sound settings.
QString micInstructionText(bool pavucontrol) {
  if (pavucontrol)
    return t5(
        "PulseAudio 볼륨 조절(pavucontrol)을 열고 \"입력 장치\"에서 마이크가 있고 음소거되어 있지 않은지 확인하세요.",
        "Open PulseAudio Volume Control (pavucontrol) and, under \"Input Devices\", make sure your microphone "
        "is there and not muted.",
        "请打开 PulseAudio 音量控制（pavucontrol），在“输入设备”中确认麦克风存在且未静音。",
        "請開啟 PulseAudio 音量控制（pavucontrol），在「輸入裝置」中確認麥克風存在且未靜音。",
        "PulseAudio 音量調節 (pavucontrol) を開き、[入力デバイス] でマイクがあってミュートされていないことを確認してください。");
  return t5("데스크톱의 설정 > 소리 > 입력에서 마이크를 선택하고 음소거되어 있지 않은지 확인하세요.",
            "In your desktop's Settings > Sound > Input, choose your microphone and make sure it is not muted.",
            "请在桌面的“设置 > 声音 > 输入”中选择麦克风，并确认它未静音。",
            "請在桌面的「設定 > 音效 > 輸入」中選擇麥克風，並確認它未靜音。",
            "デスクトップの [設定] > [サウンド] > [入力] でマイクを選び、ミュートされていないことを確認してください。");
}

}  // namespace

// Takes the serial while `v` is known to be alive; get() later compares it with the section found
// at that address.
VoiceRef::VoiceRef(ChatSectionVoice* v) : p(v), serial(v ? v->serial_ : 0) {}

// Searches the list by address before touching the pointer, since a deleted section must not be
// dereferenced. The serial check after it rules out a new section that was created at the same
// address.
ChatSectionVoice* VoiceRef::get() const {
  if (!p || std::find(liveSections.begin(), liveSections.end(), p) == liveSections.end()) return nullptr;
  return p->serial_ == serial ? p : nullptr;
}

// Appending keeps the list ordered by age, which the destructor relies on when it hands the
// recorder to the last entry.
void ChatSectionVoice::enlist() {
  serial_ = ++lastSerial;
  liveSections.push_back(this);
}

// Whole seconds only, with the hour shown once there is one and left unpadded. 3725000 ms is 3725
// s: h is 1, m is 62 - 60 = 2, sec is 3725 - 3720 = 5, giving "1:02:05"; 65999 ms gives "01:05".
QString recordingClock(qint64 ms) {
  const qint64 s = ms / 1000;
  const qint64 h = s / 3600, m = s / 60 - 60 * h, sec = s - 60 * (s / 60);
  const QString ms2 = QStringLiteral("%1:%2").arg(m, 2, 10, QLatin1Char('0')).arg(sec, 2, 10, QLatin1Char('0'));
  return h == 0 ? ms2 : QStringLiteral("%1:").arg(h) + ms2;
}

// Turns one level into twelve bar heights. The sine depends on the bar's place alone, so the bars
// differ from each other but keep the same outline from one call to the next, scaled by the level.
std::vector<double> recordingMeter(double level) {
  std::vector<double> out;
  for (int i = 0; i < 12; ++i) {
    const double h = level * 14 * (std::abs(std::sin((i + 1) * 1.1)) * 0.65 + 0.35) + 4;
    // For levels from 0 to 1 the height already lies between 4 and 18: level 0 gives 4 for each
    // bar, and level 1 gives the first about 17. The clamp matters for levels outside that range.
    out.push_back(std::clamp(h, 3.0, 18.0));
  }
  return out;
}

int MeterBars::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(bars_.size());
}

QVariant MeterBars::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(bars_.size()) || role != BarRole) return {};
  return bars_[static_cast<size_t>(index.row())];
}

// Bars are told apart by their place only: a new level changes them in place.
void MeterBars::set(std::vector<double> bars) {
  replace(bars_, std::move(bars), [](double) { return 0; });
}

// The recorder's steps the section waits for.
struct RecordingSteps {
  // The section may be destroyed while the microphone starts, so the coroutine holds a VoiceRef by
  // value and tests it again after the wait, before it touches any member.
  static QCoro::Task<void> start(VoiceRef self, MeetingRecorder* rec) {
    const MicStartResult r = co_await rec->start();
    if (!self || !self->mounted_) co_return;
    switch (r) {
      case MicStartResult::ok:
        // Noted only once the start succeeded, so it is the thread current at that moment, which
        // may differ from the one on screen when the start was requested. Later parts go there
        // even if the user switches threads.
        recordingThread = self->section_.svc().store().currentId();
        emit self->recordingChanged();
        break;
      case MicStartResult::denied: self->offerMicSettings(); break;
      case MicStartResult::noDevice:
        emit self->snack(t5("마이크가 없습니다 - 입력 장치를 연결하세요.",
                            "No microphone found - connect an input device.", "未找到麦克风 - 请连接输入设备。",
                            "找不到麥克風 - 請連接輸入裝置。",
                            "マイクが見つかりません - 入力デバイスを接続してください。"),
                         false, 3000);
        break;
      case MicStartResult::engineError:
        emit self->snack(t5("녹음을 시작할 수 없습니다.", "Could not start recording.", "无法开始录音。",
                            "無法開始錄音。", "録音を開始できませんでした。"),
                         false, 3000);
        break;
    }
  }

  static QCoro::Task<void> finish(VoiceRef self, MeetingRecorder* rec) {
    // Read before the stop, so the length in the message does not depend on what the recorder
    // reports once it has ended.
    const QString t = recordingClock(rec->elapsedMs());
    const std::optional<QString> file = co_await rec->stop();
    if (!self || !self->mounted_) co_return;
    // Emitted before the file is looked at, so the bar is updated for a recording too short to
    // keep as well.
    emit self->recordingChanged();
    if (!file) {
      emit self->snack(t5("너무 짧아 저장하지 않았습니다.", "Too short to save.", "太短，未保存。", "太短，未儲存。",
                          "短すぎるため保存しませんでした。"),
                       false, 0);
      co_return;
    }
    // A segment number below 2 means that no earlier part was split off, so the file is the whole
    // meeting; with 3 the text names final part "03".
    const int n = rec->segment();
    self->deliverPart(*file, n < 2 ? wholeMeeting(t) : lastPart(partNumber(n), t), stagedBusy());
  }

  static QCoro::Task<void> cancel(VoiceRef self, MeetingRecorder* rec) {
    co_await rec->cancel();
    if (self && self->mounted_) emit self->recordingChanged();
  }

  // `open` is taken by value, so the function lives in the coroutine and stays valid if the
  // section goes away during the wait. When the settings can't be opened, the instruction is shown
  // again as a notice.
  static QCoro::Task<void> openSettings(VoiceRef self, std::function<QCoro::Task<bool>()> open) {
    const bool opened = co_await open();
    if (!opened && self && self->mounted_) emit self->snack(self->micInstruction(), false, 3000);
  }
};

// Makes this section the recorder's owner. The callbacks capture no section but read recorderOwner
// when they run, so ownership can move later without setting them again. The links stored here
// also tell the destructor that this section took the recorder.
void ChatSectionVoice::takeRecorder() {
  MeetingRecorder& rec = env_.recorder();
  recorderLinks_.push_back(connect(&rec, &MeetingRecorder::changed, this, &ChatSectionVoice::recordingChanged));
  // The section's own recordingChanged refreshes the meter, so this covers both the recorder's
  // changes and the emits in the steps above.
  recorderLinks_.push_back(connect(this, &ChatSectionVoice::recordingChanged, this, &ChatSectionVoice::fillMeter));
  fillMeter();
  recorderOwner = this;
  rec.onSegment = [](const QString& file, int n) {
    if (recorderOwner) recorderOwner->sendMeetingSegment(file, n);
  };
  rec.onLastSegment = [r = &rec](const QString& file, int n) {
    if (recorderOwner) recorderOwner->lastMeetingPart(file, n, r->elapsedMs());
  };
}

ChatSectionVoice::~ChatSectionVoice() {
  mounted_ = false;
  if (listening_) section_.svc().detach(env_.speech().stop(), QStringLiteral("ChatSection.dispose"));
  for (const auto& c : recorderLinks_) disconnect(c);
  // Must come before the choice of a new owner below, or the list's last entry could be this dying
  // section.
  std::erase(liveSections, this);
  if (recorderLinks_.empty()) return;
  MeetingRecorder& rec = env_.recorder();
  // The parts go on to the section that remains; only the owner hands them over or clears them.
  if (recorderOwner == this) {
    // The newest remaining section takes over. The callbacks stay as they are, because they read
    // this variable at each call.
    recorderOwner = liveSections.empty() ? nullptr : liveSections.back();
    if (!recorderOwner) {
      rec.onSegment = nullptr;
      rec.onLastSegment = nullptr;
    }
  }
  // No section is left to control a recording: it ends, and its parts stay in the folder.
  if (liveSections.empty() && rec.recording()) {
    recordingThread.reset();
    // The recorder is passed as a parameter and not captured: parameters live in the coroutine,
    // while captures would vanish with this temporary lambda before the stop has finished.
    section_.svc().detach([](MeetingRecorder* r) -> QCoro::Task<void> { co_await r->stop(); }(&rec),
                          QStringLiteral("ChatSection.dispose recording"));
  }
}

bool ChatSectionVoice::recording() const { return env_.recorder().recording(); }
bool ChatSectionVoice::paused() const { return env_.recorder().paused(); }
QString ChatSectionVoice::clock() const { return recordingClock(env_.recorder().elapsedMs()); }
// A paused recorder counts as level 0, which rests each bar at height 4.
void ChatSectionVoice::fillMeter() {
  const MeetingRecorder& rec = env_.recorder();
  meter_.set(recordingMeter(rec.paused() ? 0.0 : rec.level()));
}

void ChatSectionVoice::startMeetingRecording() {
  MeetingRecorder& rec = env_.recorder();
  // Leaves a running recording alone, so the thread noted for it is not replaced.
  if (rec.recording()) return;
  const VoiceRef self(this);
  section_.svc().detach(RecordingSteps::start(self, &rec), QStringLiteral("ChatSection._startMeetingRecording"));
}

void ChatSectionVoice::pauseRecording() { env_.recorder().pause(); }
void ChatSectionVoice::resumeRecording() { env_.recorder().resume(); }

void ChatSectionVoice::finishMeetingRecording() {
  const VoiceRef self(this);
  section_.svc().detach(RecordingSteps::finish(self, &env_.recorder()),
                        QStringLiteral("ChatSection._finishMeetingRecording"));
}

// The length in the question is the one at the time of asking; nothing here pauses the recorder
// while the dialog is open.
void ChatSectionVoice::confirmCancelRecording() {
  const QString t = recordingClock(env_.recorder().elapsedMs());
  ask(QStringLiteral("discard"),
      t5("지금까지 녹음한 %1을(를) 취소할까요? 저장되지 않으며 되돌릴 수 없습니다.",
         "Discard the %1 recorded so far? It is not saved and cannot be undone.",
         "放弃目前已录制的 %1？录音不会保存，且无法撤销。", "放棄目前已錄製的 %1？錄音不會儲存，且無法復原。",
         "これまでに録音した %1 を破棄しますか？保存されず、元に戻せません。")
          .arg(t),
      [self = VoiceRef(this)](bool yes) {
        if (!yes || !self) return;
        self->section_.svc().detach(RecordingSteps::cancel(self, &self->env_.recorder()),
                                    QStringLiteral("ChatSection._confirmCancelRecording"));
      });
}

// hasProgram may be unset; the desktop's own sound settings are then described.
QString ChatSectionVoice::micInstruction() const {
  return micInstructionText(env_.hasProgram && env_.hasProgram(QStringLiteral("pavucontrol")));
}

void ChatSectionVoice::offerMicSettings() {
  ask(QStringLiteral("mic"), micInstruction(), [self = VoiceRef(this)](bool yes) {
    if (!yes || !self || !self->mounted_) return;
    self->section_.svc().detach(RecordingSteps::openSettings(self, self->env_.openMicSettings),
                                QStringLiteral("ChatSection._offerMicSettings"));
  });
}

void ChatSectionVoice::ask(const QString& kind, const QString& body, std::function<void(bool)> then) {
  // Only one question is open at a time. An earlier one is answered with no, so its callback still
  // runs before it is replaced.
  if (dialogThen_) answerDialog(false);
  dialog_ = kind;
  dialogBody_ = body;
  dialogThen_ = std::move(then);
  emit dialogChanged();
}

// The callback is moved out and the dialog cleared before it is called, so it can open a new
// question through ask() without having it wiped here. Without an open question only the signal
// goes out.
void ChatSectionVoice::answerDialog(bool yes) {
  auto then = std::move(dialogThen_);
  dialogThen_ = nullptr;
  dialog_.clear();
  dialogBody_.clear();
  emit dialogChanged();
  if (then) then(yes);
}

void ChatSectionVoice::sendMeetingSegment(const QString& file, int number) {
  if (!mounted_) return;
  // The empty notice keeps an hourly part quiet when it is staged because its own thread is busy.
  deliverPart(file, hourPart(partNumber(number)), QString());
}

// Does for a last part handed over by the recorder's callback what RecordingSteps::finish does
// after a stop, with the same rule for choosing the text.
void ChatSectionVoice::lastMeetingPart(const QString& file, int number, qint64 elapsedMs) {
  if (!mounted_) return;
  emit recordingChanged();
  const QString t = recordingClock(elapsedMs);
  deliverPart(file, number < 2 ? wholeMeeting(t) : lastPart(partNumber(number), t), stagedBusy());
}

// Sends the part at once when its thread is on screen and idle. Otherwise only the file is staged,
// in this composer or in the other thread's draft, and `text` is not used.
void ChatSectionVoice::deliverPart(const QString& file, const QString& text, const QString& stagedNotice) {
  chat::ChatService& svc = section_.svc();
  chat::ChatStore& store = svc.store();
  const std::optional<QString> cur = store.currentId();
  // Falls back to the thread on screen when none was noted for the recording.
  const std::optional<QString> thread = recordingThread ? recordingThread : cur;
  if (!thread || !store.find(*thread)) {
    emit snack(threadGone(), false, 3000);
    return;
  }
  const bool busy = svc.isThreadBusy(*thread);
  if (cur == thread && !busy) {
    // send is given no thread id, so this path is kept for the case where the recording's thread
    // is the current one.
    svc.detach(svc.client().send(text, {file}, {}), QStringLiteral("ChatSection._sendMeetingSegment"));
    section_.scrollToBottom();
    return;
  }
  if (cur == thread) {
    // Drafts are shared with another section, so this one claims the draft before it changes the
    // attachments.
    section_.claimDraft();
    section_.attachments_ << file;
    emit section_.composerChanged();
    if (!stagedNotice.isEmpty()) emit snack(stagedNotice, false, 3000);
    return;
  }
  // Another thread is on screen: the part waits in its own thread's composer.
  store.composerDrafts()[*thread].paths << file;
  // Shown for hourly parts too, unlike stagedNotice, since the user can't see the file appear in a
  // thread that is not on screen.
  emit snack(stagedElsewhere(), false, 3000);
}

}  // namespace torvane::app::ui
