/*
 * Turns held-down speech into composer text. A press opens a dictation that runs as a chain of
 * segments: results rewrite the composer from the text the segment began with, and a recognizer
 * that ends on its own gets a new segment after a short pause. Letting go waits for the last
 * words, stops the recognizer, then sends on a final result or after a fallback delay. Late
 * callbacks and timers compare listenGen_ and stopSeq_ with the values they were given and drop
 * out when these have moved on. start() has to come first, since press() does nothing until the
 * recognizer is set up.
 */
#include "app/ui/chat/chat_section_voice.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QtDebug>

#include "app/chat/chat_service.h"
#include "app/chat/voice/meeting_recorder.h"
#include "app/core/i18n.h"
#include "app/core/platform/speech/pocketsphinx_recognizer.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_section_controller.h"

namespace torvane::app::ui {

namespace {

using i18n::t5;

// The voice-mode preference of this run, once read or written; all sections share it.
std::optional<bool> voicePrefCache;
// The section whose dictation the recognizer's status and error reports belong to.
VoiceRef speaker;

QString localeId() {
  switch (i18n::currentLang()) {
    case AppLang::ko: return QStringLiteral("ko_KR");
    case AppLang::en: return QStringLiteral("en_US");
    case AppLang::zhHans: return QStringLiteral("zh_CN");
    case AppLang::zhHant: return QStringLiteral("zh_TW");
    case AppLang::ja: return QStringLiteral("ja_JP");
  }
  return QStringLiteral("en_US");
}

}  // namespace

// The steps that outlive a call: each holds the section weakly and checks it when it resumes.
struct VoiceSteps {
  static QCoro::Task<void> init(VoiceRef self, SpeechRecognizer* speech) {
    bool ok = false;
    try {
      // The callbacks look up `speaker` instead of `self`: the recognizer may be shared, so its
      // reports go to the section that last began a segment, not to the one that initialized it.
      ok = co_await speech->initialize(
          [](const SpeechError& e) {
            if (ChatSectionVoice* v = speaker.get()) v->onError(e);
          },
          [](const QString& s) {
            if (ChatSectionVoice* v = speaker.get()) v->onStatus(s);
          });
    } catch (const std::exception&) {
      ok = false;
    }
    // The section can go away while the recognizer initializes, so it is checked before any member
    // is touched.
    if (!self || !self->mounted_) co_return;
    self->sttReady_ = ok;
    emit self->voiceChanged();
    if (!ok) co_return;
    self->loadVoicePref();
    // loadVoicePref() leaves the cache filled on every path, so it can be dereferenced here.
    if (*voicePrefCache && self->mounted_) {
      self->voiceMode_ = true;
      emit self->voiceChanged();
    }
  }

  // The options are taken by value so that the coroutine has its own copy after listenSegment()
  // has returned. `gen` travels with each result and lets onResult() reject those of an earlier
  // dictation.
  static QCoro::Task<void> listen(VoiceRef self, SpeechRecognizer* speech, ListenOptions o, quint64 gen) {
    bool ok = false;
    try {
      ok = co_await speech->listen(o, [self, gen](const SpeechResult& r) {
        if (self) self->onResult(gen, r);
      });
    } catch (const std::exception&) {
      ok = false;
    }
    // A segment that could not start is treated like one that ended: it is tried again, and the
    // attempt counts toward the restart limit.
    if (!ok && self && self->dictating_) self->restartSegment();
  }

  static QCoro::Task<void> release(VoiceRef self, SpeechRecognizer* speech, quint64 gen, quint64 seq, bool autoSend) {
    co_await speech->stop();
    if (!self || !self->mounted_) co_return;
    self->setListening(false);
    if (!autoSend) {
      self->autoSend_ = false;
      co_return;
    }
    // Gives the recognizer 1500 ms to deliver a final result after the stop. If onResult() sends
    // first, it clears autoSend_ and this step does nothing, so the message goes out once. The
    // plain pointer is enough because later() skips the call when its context is gone.
    self->env_.later(1500, self.get(), [s = self.get(), gen, seq] {
      if (!s->mounted_ || !s->autoSend_ || s->stopSeq_ != seq || s->listenGen_ != gen) return;
      s->autoSend_ = false;
      s->section_.send();
    });
  }
};

// ---- the environment -------------------------------------------------------------------------

ChatVoiceEnv ChatVoiceEnv::appDefaults() {
  ChatVoiceEnv e;
  e.speech = []() -> SpeechRecognizer& {
    // Built at the first call and then shared by every environment made here, hence the need for
    // `speaker`.
    static std::unique_ptr<SpeechRecognizer> one = makePocketsphinxRecognizer();
    return *one;
  };
  // The app's composition hands its recorder in; without one (screen tests) one is made at first use.
  e.recorder = []() -> MeetingRecorder& {
    static MeetingRecorder* one = new MeetingRecorder(MeetingRecorderEnv::appDefaults());
    return *one;
  };
  e.later = [](int ms, QObject* context, std::function<void()> fn) { QTimer::singleShot(ms, context, std::move(fn)); };
  e.hasProgram = [](const QString& name) { return !QStandardPaths::findExecutable(name).isEmpty(); };
  // The microphone's place on a Linux desktop: pavucontrol's input devices, or the desktop's
  // sound settings.
  e.openMicSettings = [has = e.hasProgram]() -> QCoro::Task<bool> {
    if (has(QStringLiteral("pavucontrol")))
      co_return QProcess::startDetached(QStringLiteral("pavucontrol"), {QStringLiteral("--tab=4")});
    if (has(QStringLiteral("gnome-control-center")))
      co_return QProcess::startDetached(QStringLiteral("gnome-control-center"), {QStringLiteral("sound")});
    qDebug().noquote() << "open mic settings failed: no sound settings program found";
    co_return false;
  };
  e.prefDir = [] { return supportDir(); };
  return e;
}

// ---- texts ---------------------------------------------------------------------------------------

QVariantMap ChatSectionVoice::texts() const {
  // The wordings stand in the order Korean, English, Simplified Chinese, Traditional Chinese,
  // Japanese.
  return {
      {QStringLiteral("listening"), t5("듣는 중… (놓으면 종료)", "Listening… (release to stop)", "聆听中…（松开结束）",
                                       "聆聽中…（放開結束）", "聞き取り中…（離すと終了）")},
      {QStringLiteral("holdToSpeak"),
       t5("누르고 있는 동안 말하기", "Hold to speak", "按住说话", "按住說話", "押している間話す")},
      {QStringLiteral("voice"), t5("음성 입력", "Voice input", "语音输入", "語音輸入", "音声入力")},
      {QStringLiteral("keyboard"), t5("키보드 입력", "Keyboard", "键盘输入", "鍵盤輸入", "キーボード入力")},
      {QStringLiteral("pause"), t5("일시정지", "Pause", "暂停", "暫停", "一時停止")},
      {QStringLiteral("resume"), t5("이어서 녹음", "Resume", "继续录音", "繼續錄音", "録音再開")},
      {QStringLiteral("discard"), t5("취소", "Discard", "取消", "取消", "キャンセル")},
      {QStringLiteral("done"), t5("완료", "Done", "完成", "完成", "完了")},
      {QStringLiteral("micTitle"), t5("마이크 권한이 필요합니다", "Microphone permission needed", "需要麦克风权限",
                                      "需要麥克風權限", "マイクの許可が必要です")},
      {QStringLiteral("cancel"), t5("취소", "Cancel", "取消", "取消", "キャンセル")},
      {QStringLiteral("openSettings"), t5("설정 열기", "Open settings", "打开设置", "開啟設定", "設定を開く")},
      {QStringLiteral("discardTitle"), t5("녹음 취소", "Discard recording", "放弃录音", "放棄錄音", "録音を破棄")},
      {QStringLiteral("keepRecording"), t5("계속 녹음", "Keep recording", "继续录音", "繼續錄音", "録音を続ける")},
      {QStringLiteral("discardConfirm"), t5("취소", "Discard", "放弃", "放棄", "破棄")},
  };
}

// ---- the section's start and end -------------------------------------------------------------------

ChatSectionVoice::ChatSectionVoice(ChatSectionController& section) : QObject(&section), section_(section) { enlist(); }

void ChatSectionVoice::start() {
  takeRecorder();
  const VoiceRef self(this);
  // The recognizer is taken from env_ at this moment, so useEnv() must have been called before.
  section_.svc().detach(VoiceSteps::init(self, &env_.speech()), QStringLiteral("ChatSection._initStt"));
}

void ChatSectionVoice::forgetVoicePref() { voicePrefCache.reset(); }

// ---- the preference ------------------------------------------------------------------------------

void ChatSectionVoice::loadVoicePref() {
  // The file is read once per run and the answer is shared through the cache. Only "1" with
  // optional surrounding whitespace means on; a missing folder, an unreadable file or other
  // content is remembered as off.
  if (voicePrefCache) return;
  bool on = false;
  if (const auto dir = env_.prefDir()) {
    QFile f(*dir + QStringLiteral("/qo_chat_voice_mode"));
    if (f.open(QIODevice::ReadOnly)) on = f.readAll().trimmed() == "1";
  }
  voicePrefCache = on;
}

void ChatSectionVoice::saveVoicePref(bool on) {
  // The cache is set before the folder is looked up, so the choice holds for this run even when it
  // cannot be stored.
  voicePrefCache = on;
  const auto dir = env_.prefDir();
  if (!dir) return;
  // QSaveFile replaces the old file only at commit, so an interrupted write leaves the previous
  // preference intact.
  QSaveFile f(*dir + QStringLiteral("/qo_chat_voice_mode"));
  if (f.open(QIODevice::WriteOnly)) {
    f.write(on ? "1" : "0");
    f.commit();  // a failed write leaves this run's value in memory
  }
}

// ---- dictation -----------------------------------------------------------------------------------

void ChatSectionVoice::setListening(bool on) {
  listening_ = on;
  emit voiceChanged();
}

void ChatSectionVoice::toggleVoiceMode() {
  // Cleared before the stop, because onStatus() would answer the recognizer's "done" with a new
  // segment while this is still true. Raising listenGen_ likewise shuts out late results and a
  // stop still waiting from a release.
  dictating_ = false;
  ++listenGen_;
  segmentBest_.clear();
  if (listening_) section_.svc().detach(env_.speech().stop(), QStringLiteral("ChatSection._toggleVoiceMode"));
  voiceMode_ = !voiceMode_;
  listening_ = false;
  liveWords_.clear();
  emit voiceChanged();
  saveVoicePref(voiceMode_);
}

void ChatSectionVoice::press() {
  // A second press during a dictation is ignored. A press shortly after a release is accepted, and
  // the raised counters below cancel that release's delayed stop and send.
  if (!sttReady_ || dictating_) return;
  dictating_ = true;
  segmentRestarts_ = 0;
  ++listenGen_;
  ++stopSeq_;
  autoSend_ = false;
  segmentBest_.clear();
  segmentBase_ = section_.text();
  listening_ = true;
  liveWords_.clear();
  emit voiceChanged();
  listenSegment();
}

void ChatSectionVoice::listenSegment() {
  // Set before listening begins, so that this segment's status and error reports arrive here.
  speaker = VoiceRef(this);
  ListenOptions o;
  o.dictation = true;
  o.partialResults = true;
  // Both limits are five minutes, so a silence does not end the segment before the overall limit
  // would.
  o.listenForMs = 300000;
  o.pauseForMs = 300000;
  o.localeId = localeId();
  const VoiceRef self(this);
  section_.svc().detach(VoiceSteps::listen(self, &env_.speech(), o, listenGen_),
                        QStringLiteral("ChatSection._listenSegment"));
}

void ChatSectionVoice::onResult(quint64 gen, const SpeechResult& r) {
  if (!mounted_ || gen != listenGen_) return;
  // A shorter, revised recognition never shortens what was shown.
  if (r.words.size() >= segmentBest_.size()) segmentBest_ = r.words;
  liveWords_ = segmentBest_;
  emit voiceChanged();
  // Each result is written from the base again, so partial results replace one another. With the
  // base "Hello", the results "see" and "see you" give "Hello see" and then "Hello see you".
  QString text = segmentBase_;
  if (!text.isEmpty() && !text.endsWith(QLatin1Char(' '))) text += QLatin1Char(' ');
  section_.writeComposer(text + segmentBest_);
  // The user has already let go, so the final result is sent at once. Clearing autoSend_ and
  // raising stopSeq_ first makes the delayed steps of this release drop out.
  if (autoSend_ && r.final) {
    autoSend_ = false;
    ++stopSeq_;
    section_.send();
  }
}

void ChatSectionVoice::onStatus(const QString& status) {
  if (status != QLatin1String("done") && status != QLatin1String("notListening")) return;
  // An end during a dictation came from the recognizer, so the next segment follows. After a
  // release dictating_ is already false, and the same status only turns the listening display off.
  if (dictating_) {
    restartSegment();
  } else if (mounted_ && listening_) {
    setListening(false);
  }
}

void ChatSectionVoice::onError(const SpeechError& e) {
  // A timeout or no match counts as passing even when reported as permanent, since silence should
  // not end a held press. Another permanent error ends the dictation.
  const bool passing = !e.permanent || e.message == QLatin1String("error_speech_timeout") ||
                       e.message == QLatin1String("error_no_match");
  if (dictating_ && passing) {
    restartSegment();
    return;
  }
  dictating_ = false;
  if (mounted_) setListening(false);
}

void ChatSectionVoice::restartSegment() {
  if (!dictating_) return;
  // The count runs from the press: 120 restarts are allowed and the 121st gives up. With 120 ms
  // before each, a recognizer that fails at once is retried for about 14 seconds.
  if (++segmentRestarts_ > 120) {
    dictating_ = false;
    if (mounted_) setListening(false);
    return;
  }
  // The composer already holds the ended segment's words, so they become the new base: after "good
  // morning", the next words "all" give "good morning all". segmentBest_ must be emptied too, or
  // onResult() would prefer the old, longer words to the new segment's first short ones.
  segmentBase_ = section_.text();
  liveWords_.clear();
  segmentBest_.clear();
  emit voiceChanged();
  env_.later(120, this, [this] {
    // The press may have ended during the pause, in which case no new segment may open.
    if (dictating_ && mounted_) listenSegment();
  });
}

// Both leave the dictated words in the composer; they differ only in whether the text is then
// sent.
void ChatSectionVoice::release() { stopListening(true); }
void ChatSectionVoice::cancelPress() { stopListening(false); }

void ChatSectionVoice::stopListening(bool autoSend) {
  if (!dictating_ && !listening_) return;
  // Cleared at once so that the recognizer's end is not taken for a segment to restart, while
  // listening_ stays true until the recognizer stops or reports its end.
  dictating_ = false;
  const quint64 gen = listenGen_;
  const quint64 seq = ++stopSeq_;
  autoSend_ = autoSend;
  // The recognizer keeps listening a moment, so the last words are still caught.
  env_.later(1000, this, [this, gen, seq, autoSend] {
    if (!mounted_ || listenGen_ != gen || stopSeq_ != seq) return;
    const VoiceRef self(this);
    section_.svc().detach(VoiceSteps::release(self, &env_.speech(), gen, seq, autoSend),
                          QStringLiteral("ChatSection._stopListening"));
  });
}

void ChatSectionVoice::endDictation() {
  // Raising both counters drops results and timers still under way; a late result would otherwise
  // write the dictated words back into the composer after the send.
  ++listenGen_;
  ++stopSeq_;
  liveWords_.clear();
  segmentBase_.clear();
  segmentBest_.clear();
  autoSend_ = false;
  if (dictating_ || listening_) {
    dictating_ = false;
    listening_ = false;
    section_.svc().detach(env_.speech().stop(), QStringLiteral("ChatSection._send"));
  }
  emit voiceChanged();
}

}  // namespace torvane::app::ui
