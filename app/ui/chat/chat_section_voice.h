#pragma once
// The composer's voice side of a chat section: dictation into the composer through the app-wide
// speech recognizer (the voice bar, the stored voice mode, segments, restarts, release and the
// automatic send) and the meeting recording through the app-wide recorder (the recording bar,
// its clock and meter, pause, discard, done and the parts sent into the thread where the
// recording began). ChatSectionController owns one and exposes it as `voice`.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/platform/speech_recognizer.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app {
class MeetingRecorder;
}

namespace torvane::app::ui {

class ChatSectionController;

// What the voice side reads beyond the section; every piece can be replaced. Owned by the
// engine's ChatScreenEnvs (the app's composition's, which hands in its recorder, a test's
// TestCore's).
struct ChatVoiceEnv {
  std::function<SpeechRecognizer&()> speech;
  std::function<MeetingRecorder&()> recorder;
  // Runs `fn` after `ms` unless `context` is gone first.
  std::function<void(int ms, QObject* context, std::function<void()> fn)> later;
  // Opens the system's microphone settings; true when it was opened.
  std::function<QCoro::Task<bool>()> openMicSettings;
  // Whether a program of that name is on the PATH.
  std::function<bool(const QString&)> hasProgram;
  // The folder of the voice-mode preference file, none without one.
  std::function<std::optional<QString>()> prefDir;
  static ChatVoiceEnv appDefaults();
};

// The recorded time as the bar and the messages write it: 05:07, 1:05:07.
QString recordingClock(qint64 ms);
// The meter's twelve bar heights for a level of 0 to 1 (0 while paused).
std::vector<double> recordingMeter(double level);

// The recording bar's level meter, one row per bar; the bars change in place.
class MeterBars : public torvane::app::ui::QoRowList {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatSectionVoice")
 public:
  enum Role { BarRole = Qt::UserRole + 1 };
  Q_ENUM(Role)
  using QoRowList::QoRowList;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return roleNamesOf(QMetaEnum::fromType<Role>()); }
  void set(std::vector<double> bars);

 private:
  std::vector<double> bars_;
};

class ChatSectionVoice;
// A weak handle to a section's voice side, trivially copyable so waiting steps can hold it: it
// answers none once that section is gone.
struct VoiceRef {
  ChatSectionVoice* p = nullptr;
  quint64 serial = 0;
  VoiceRef() = default;
  VoiceRef(ChatSectionVoice* v);  // NOLINT: made from `this`
  ChatSectionVoice* get() const;
  ChatSectionVoice* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
};

class ChatSectionVoice : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatSectionController")
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  Q_PROPERTY(bool sttReady READ sttReady NOTIFY voiceChanged)
  Q_PROPERTY(bool voiceMode READ voiceMode NOTIFY voiceChanged)
  Q_PROPERTY(bool listening READ listening NOTIFY voiceChanged)
  Q_PROPERTY(QString liveWords READ liveWords NOTIFY voiceChanged)
  Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged)
  Q_PROPERTY(bool paused READ paused NOTIFY recordingChanged)
  Q_PROPERTY(QString clock READ clock NOTIFY recordingChanged)
  Q_PROPERTY(torvane::app::ui::MeterBars* meter READ meter CONSTANT)
  // The dialog the view shows: "" none, "mic" the permission offer, "discard" the question.
  Q_PROPERTY(QString dialog READ dialog NOTIFY dialogChanged)
  Q_PROPERTY(QString dialogBody READ dialogBody NOTIFY dialogChanged)

 public:
  explicit ChatSectionVoice(ChatSectionController& section);
  ~ChatSectionVoice() override;
  // The environment it reads from then on, given by the section before it starts.
  void useEnv(const ChatVoiceEnv& env) { env_ = env; }

  QVariantMap texts() const;
  bool sttReady() const { return sttReady_; }
  bool voiceMode() const { return voiceMode_; }
  bool listening() const { return listening_; }
  QString liveWords() const { return liveWords_; }
  bool recording() const;
  bool paused() const;
  QString clock() const;
  MeterBars* meter() { return &meter_; }
  QString dialog() const { return dialog_; }
  QString dialogBody() const { return dialogBody_; }

  // The section's start: the recorder's listeners, then the recognizer's set-up.
  void start();
  // A send from the composer ends any dictation.
  void endDictation();
  // The process-wide voice-mode preference (none: not read yet).
  static void forgetVoicePref();

  Q_INVOKABLE void toggleVoiceMode();
  // The voice bar: pressed, lifted, and a press the system took over.
  Q_INVOKABLE void press();
  Q_INVOKABLE void release();
  Q_INVOKABLE void cancelPress();
  Q_INVOKABLE void startMeetingRecording();
  Q_INVOKABLE void pauseRecording();
  Q_INVOKABLE void resumeRecording();
  Q_INVOKABLE void finishMeetingRecording();
  Q_INVOKABLE void confirmCancelRecording();
  // The open dialog's answer: true for its confirming action.
  Q_INVOKABLE void answerDialog(bool yes);

 signals:
  void voiceChanged();
  void recordingChanged();
  void dialogChanged();
  // A notice for the section's snack bar (ms 0: the default time).
  void snack(const QString& text, bool error, int ms);

 private:
  friend struct VoiceSteps;
  friend struct RecordingSteps;
  friend struct VoiceRef;
  quint64 serial_ = 0;
  void enlist();
  // dictation
  void initStt();
  void loadVoicePref();
  void saveVoicePref(bool on);
  void listenSegment();
  void restartSegment();
  void stopListening(bool autoSend);
  void onResult(quint64 gen, const SpeechResult& r);
  void onStatus(const QString& status);
  void onError(const SpeechError& e);
  void setListening(bool on);
  // recording
  void takeRecorder();
  // The meter as the recorder's level stands (at every recordingChanged).
  void fillMeter();
  void sendMeetingSegment(const QString& file, int number);
  void lastMeetingPart(const QString& file, int number, qint64 elapsedMs);
  // Sends the part into the recording's thread, or stages it in that thread's composer.
  void deliverPart(const QString& file, const QString& text, const QString& stagedNotice);
  void offerMicSettings();
  // What to turn on where, on this desktop.
  QString micInstruction() const;
  void ask(const QString& kind, const QString& body, std::function<void(bool)> then);

  ChatSectionController& section_;
  ChatVoiceEnv env_;
  bool mounted_ = true;
  bool sttReady_ = false;
  bool voiceMode_ = false;
  bool listening_ = false;
  bool dictating_ = false;
  int segmentRestarts_ = 0;
  QString liveWords_;
  QString segmentBase_;
  QString segmentBest_;
  quint64 listenGen_ = 0;
  bool autoSend_ = false;
  quint64 stopSeq_ = 0;
  std::optional<QString> recordingThread_;
  QString dialog_;
  QString dialogBody_;
  std::function<void(bool)> dialogThen_;
  std::vector<QMetaObject::Connection> recorderLinks_;
  MeterBars meter_{this};
};

}  // namespace torvane::app::ui
