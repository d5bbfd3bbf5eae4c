/*
 * Keeps the chat's text scale and stores it as one number in a JSON preferences file. load() reads
 * that file at most once per object and keeps the current scale when the value is unusable;
 * setStep() moves to a fixed step, notifies the bindings, then saves. Label and summary go through
 * stepIndex(), so a scale between two steps still has a name.
 */
#include "app/ui/chat/chat_font_prefs.h"

#include <QJSEngine>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/composition/qml/core_parts.h"
#include "app/core/i18n.h"
#include "app/core/prefs_file.h"
#include "app/core/support_dir.h"

namespace torvane::app::ui {

QString chatFontStepLabel(int index) {
  struct L {
    const char *ko, *en, *zh, *zhHant, *ja;
  };
  static const L labels[6] = {{"아주 작게", "Smallest", "最小", "最小", "最小"},
                              {"작게", "Small", "小", "小", "小"},
                              {"보통", "Normal", "标准", "標準", "標準"},
                              {"크게", "Large", "大", "大", "大"},
                              {"더 크게", "Larger", "更大", "更大", "より大きく"},
                              {"아주 크게", "Largest", "最大", "最大", "最大"}};
  if (index < 0 || index > 5) return {};
  const L& l = labels[index];
  return i18n::tr(QString::fromUtf8(l.ko), QString::fromUtf8(l.en),
                  {QString::fromUtf8(l.zh), QString::fromUtf8(l.zhHant), QString::fromUtf8(l.ja)});
}

ChatFontPrefs* ChatFontPrefs::create(QQmlEngine* qml, QJSEngine* js) {
  return qml::singletonPart(qml, js, &qml::CoreParts::chatFont, "ChatFontPrefs");
}

QString ChatFontPrefs::filePath() {
  auto dir = supportDir();
  return dir ? *dir + QStringLiteral("/chat_font_prefs.json") : QString();
}

void ChatFontPrefs::load() {
  if (loaded_) return;
  // Set before the read, so a failed first read is not repeated and cannot replace a step chosen
  // since.
  loaded_ = true;
  const auto j = readPrefsObject(filePath());
  if (!j) return;
  auto it = j->find("scale");
  if (it == j->end() || !it->is_number()) return;
  const double v = it->get<double>();
  if (!(v >= kChatFontSteps.front() && v <= kChatFontSteps.back())) return;
  if (v != scale_) {
    scale_ = v;
    emit scaleChanged();
  }
}

void ChatFontPrefs::save() const {
  const QString path = filePath();
  if (path.isEmpty()) return;
  nlohmann::ordered_json j;
  j["scale"] = scale_;
  writePrefsFile(path, j);
}

int ChatFontPrefs::stepIndex() const {
  // The nearest step wins: 1.1 is 0.10 from step 2 and 0.05 from step 3, so it gives 3.
  int best = 0;
  for (int i = 1; i < static_cast<int>(kChatFontSteps.size()); ++i)
    if (std::abs(kChatFontSteps[i] - scale_) < std::abs(kChatFontSteps[best] - scale_)) best = i;
  return best;
}

QString ChatFontPrefs::summary() const {
  return QString::number(std::lround(scale_ * 100)) + QStringLiteral("% · ") + label();
}

void ChatFontPrefs::setStep(int index) {
  if (index < 0 || index > 5) return;
  // Compares scales, not steps: a loaded 1.1 counts as step 3, yet choosing step 3 still moves it
  // to 1.15.
  if (scale_ == kChatFontSteps[index]) return;
  scale_ = kChatFontSteps[index];
  emit scaleChanged();
  save();
}

int ChatFontPrefs::tickOf(int index) {
  if (index < 0 || index >= static_cast<int>(kChatFontSteps.size())) return 0;
  // Rounded because 1.15 * 100 falls just under 115 in a double and a plain cast would give 114.
  return static_cast<int>(std::lround(kChatFontSteps[static_cast<size_t>(index)] * 100));
}

}  // namespace torvane::app::ui
