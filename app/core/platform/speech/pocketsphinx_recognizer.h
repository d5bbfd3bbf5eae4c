#pragma once
// The speech recognizer on Linux: pocketsphinx with Debian's US English model, fed 16 kHz mono
// 16-bit PCM from the default audio input through Qt Multimedia. Only en_US is packaged: a
// session in any other locale ends at once with the permanent error "error_language_unavailable".
#include <QString>
#include <functional>
#include <memory>

#include "app/core/platform/speech_recognizer.h"

namespace torvane::app {

// pocketsphinx over PCM: the words of a session so far, its utterances split where the
// decoder's speech detector hears silence.
class SphinxDecoder {
 public:
  struct Model {
    QString acoustic, languageModel, dictionary;
  };
  static Model defaultModel();
  static bool present(const Model& m);
  // Loads the model; ok() tells whether that worked.
  explicit SphinxDecoder(const Model& m);
  ~SphinxDecoder();
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;
  bool ok() const;
  // A new session: the words so far are forgotten.
  void begin();
  // The session's words after these samples.
  QString feed(const qint16* samples, qsizetype count);
  bool inSpeech() const;
  // Ends the session; its words.
  QString finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

struct PocketsphinxEnv {
  SphinxDecoder::Model model = SphinxDecoder::defaultModel();
  // An audio input device exists; default: Qt Multimedia's list.
  std::function<bool()> hasInput;
};

std::unique_ptr<SpeechRecognizer> makePocketsphinxRecognizer(PocketsphinxEnv env = {});

}  // namespace torvane::app
