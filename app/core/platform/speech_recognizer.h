#pragma once
// The platform's speech recognizer as the composer's dictation uses it: initialised once with an
// error and a status handler, then sessions of listening that deliver partial results while the
// user speaks and one final result when the session ends. Statuses: "listening" when a session
// starts, "done" when it has ended (by stop, by its limits or after an error).
#include <QCoroTask>
#include <QString>
#include <functional>

namespace torvane::app {

struct SpeechResult {
  QString words;
  bool final = false;
};

struct SpeechError {
  QString message;  // "error_no_match", "error_language_unavailable", "error_audio", ...
  bool permanent = false;
};

struct ListenOptions {
  bool dictation = true;
  bool partialResults = true;
  int listenForMs = 300000;  // the longest session
  int pauseForMs = 300000;   // the longest silence before the session ends
  QString localeId;          // "en_US", "ko_KR", ...
};

class SpeechRecognizer {
 public:
  using ErrorHandler = std::function<void(const SpeechError&)>;
  using StatusHandler = std::function<void(const QString&)>;
  using ResultHandler = std::function<void(const SpeechResult&)>;
  virtual ~SpeechRecognizer() = default;
  // Takes the handlers (a later call replaces them); true when recognition is available.
  virtual QCoro::Task<bool> initialize(ErrorHandler onError, StatusHandler onStatus) = 0;
  // Starts a session (ending one that runs, without its results); false when it cannot start.
  virtual QCoro::Task<bool> listen(ListenOptions options, ResultHandler onResult) = 0;
  // Ends the session: its final result, then "done".
  virtual QCoro::Task<void> stop() = 0;
  virtual bool isListening() const = 0;
};

}  // namespace torvane::app
