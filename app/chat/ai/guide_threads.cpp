/*
 * Turns the shipped guide documents into chat threads and keeps their language in step with the
 * UI. loadGuideDocs reads the files in the order of guideIds and parseGuide splits them into
 * messages, with an optional button and a closing line. Both seeding paths create the threads
 * through _createGuideThreads and record the outcome in a flag file, which stops the first-run
 * path from seeding again. followGuideLanguage later swaps the text of threads that still match a
 * shipped guide exactly.
 */
#include "app/chat/ai/guide_threads.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/guide_actions.h"
#include "app/chat/chat_service.h"
#include "app/core/i18n.h"

namespace torvane::app::chat {

namespace {

// The numbers are the language indexes used throughout these functions: 1 English, 2 Simplified
// Chinese, 3 Traditional Chinese, 4 Japanese, and anything else Korean. followGuideLanguage
// compares this line too, so a reworded one makes older guide threads look edited.
QString closingLine(int lang) {
  switch (lang) {
    case 1: return QStringLiteral("You can ask right here — anything you type continues as an AI chat.");
    case 2: return QStringLiteral("可以直接在这里提问 — 输入的内容会直接接入 AI 对话。");
    case 3: return QStringLiteral("可以直接在這裡提問 — 輸入的內容會直接接入 AI 對話。");
    case 4: return QStringLiteral("ここでそのまま質問できます — 入力すればそのまま AI との対話に続きます。");
    default: return QStringLiteral("여기에 바로 질문하셔도 됩니다 — 입력하면 그대로 AI 대화로 이어집니다.");
  }
}

// Cuts only the end, so a line's leading indentation survives into the message.
QString trimEnd(QString s) {
  while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
  return s;
}

// A collected message as shown: images out, web links as text and address, blank runs folded.
QString finishMessage(const QString& collected) {
  static const QRegularExpression image(QStringLiteral(R"(^!\[[^\]]*\]\([^)]*\)\s*$)"));
  static const QRegularExpression link(QStringLiteral(R"(\[([^\]]+)\]\((https?://[^)\s]+)\))"));
  static const QRegularExpression blanks(QStringLiteral("\n{3,}"));
  const QString text = collected.trimmed();
  if (text.isEmpty()) return {};
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& l : lines) {
    // The pattern is anchored, so only a line holding nothing but an image is emptied; an image
    // inside a sentence stays.
    if (image.match(l).hasMatch()) l.clear();
  }
  QString out = lines.join(QLatin1Char('\n'));
  out.replace(link, QStringLiteral("\\1 \\2"));
  // Runs after the images are emptied, because a removed image between two blank lines leaves four
  // newlines in a row, folded here to two.
  out.replace(blanks, QStringLiteral("\n\n"));
  return out.trimmed();
}

}  // namespace

// An id serves as file name, thread id and sort position at once, so renaming one cuts existing
// threads off from their guide.
const QStringList& guideIds() {
  static const QStringList ids{QStringLiteral("guide_1_start"),       QStringLiteral("guide_2_ai_setup"),
                               QStringLiteral("guide_3_ai_chat"),     QStringLiteral("guide_4_pelsune"),
                               QStringLiteral("guide_5_vezivodu"),    QStringLiteral("guide_6_backup"),
                               QStringLiteral("guide_7_vpn"),         QStringLiteral("guide_8_remote"),
                               QStringLiteral("guide_9_remote_pairs")};
  return ids;
}

bool _scopeVisible(const QString& scope) {
  return scope != QStringLiteral("모바일") && scope != QStringLiteral("맥") && scope != QStringLiteral("윈도우");
}

std::optional<GuideDoc> parseGuide(const QString& id, const QString& raw, int lang) {
  // A comment that is not closed runs to the end of the document and takes everything after it
  // along.
  static const QRegularExpression comment(QStringLiteral(R"(<!--[\s\S]*?(?:-->|\z))"));
  static const QRegularExpression button(QStringLiteral(R"(^@버튼:\s*([a-z\-]+)\s*\|\s*(.+?)\s*$)"));
  static const QStringList scopes{QStringLiteral("데스크톱"), QStringLiteral("모바일"), QStringLiteral("윈도우"),
                                  QStringLiteral("맥"), QStringLiteral("공통")};
  QString text = raw;
  // A byte order mark would hide the "#" that the title test looks for.
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.remove(comment);
  const QStringList lines = text.split(QLatin1Char('\n'));
  const QString head = lines.first().trimmed();
  if (!head.startsWith(QLatin1Char('#'))) return std::nullopt;
  // Heading depth does not matter: "## Start" gives the title "Start".
  qsizetype k = 0;
  while (k < head.size() && head[k] == QLatin1Char('#')) ++k;
  GuideDoc doc{id, head.mid(k).trimmed(), {}, std::nullopt, std::nullopt};
  if (doc.title.isEmpty()) return std::nullopt;

  // Text before the first scope line counts as common and is shown.
  QString scope = QStringLiteral("공통");
  QString current;
  // Empty pieces are skipped, so two separators in a row add no blank message.
  const auto endMessage = [&] {
    const QString m = finishMessage(current);
    if (!m.isEmpty()) doc.messages << m;
    current.clear();
  };
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QString& line = lines[i];
    const QString t = line.trimmed();
    // A scope line ends the message before it even when the new scope is hidden, so texts on both
    // sides are not joined.
    if (t.startsWith(QLatin1Char('@')) && scopes.contains(t.mid(1))) {
      endMessage();
      scope = t.mid(1);
      continue;
    }
    // Stands before the button and separator tests, so those lines have no effect inside a hidden
    // scope.
    if (!_scopeVisible(scope)) continue;
    // The action takes lower-case letters and hyphens, the label the rest of the line. Of several
    // visible buttons the last one wins.
    if (const auto b = button.match(t); b.hasMatch()) {
      doc.action = b.captured(1);
      doc.actionLabel = b.captured(2);
      continue;
    }
    if (t.startsWith(QStringLiteral("@위젯:"))) continue;
    if (t == QStringLiteral("---")) {
      endMessage();
      continue;
    }
    current += trimEnd(line) + QLatin1Char('\n');
  }
  endMessage();
  // Tested before the closing line is added, since that line alone must not make a guide.
  if (doc.messages.isEmpty()) return std::nullopt;
  doc.messages << closingLine(lang);
  return doc;
}

namespace {
// The folder under guides/ with a language's documents; Korean ones sit in guides/ itself.
QString guideLangDir(int lang) {
  switch (lang) {
    case 1: return QStringLiteral("en/");
    case 2: return QStringLiteral("zh/");
    case 3: return QStringLiteral("zh_Hant/");
    case 4: return QStringLiteral("ja/");
    default: return {};
  }
}
}  // namespace

std::vector<GuideDoc> loadGuideDocs(const QString& assetRoot, int lang) {
  std::vector<GuideDoc> out;
  const QString dir = assetRoot + QStringLiteral("/guides/");
  for (const QString& id : guideIds()) {
    const QString name = id + QStringLiteral(".md");
    QFile f(dir + guideLangDir(lang) + name);
    // The fallback changes only the file: a Korean document loaded for English still ends with the
    // English closing line.
    if (!f.exists()) f.setFileName(dir + name);
    if (!f.open(QIODevice::ReadOnly)) continue;
    if (auto doc = parseGuide(id, QString::fromUtf8(f.readAll()), lang)) out.push_back(std::move(*doc));
  }
  return out;
}

int followGuideLanguage(ChatStore& store, const QString& assetRoot, int lang) {
  if (store.isClient()) return 0;
  std::vector<std::vector<GuideDoc>> byLang;
  // All five languages are loaded because a thread does not say which one it was seeded in.
  for (int l = 0; l < 5; ++l) byLang.push_back(loadGuideDocs(assetRoot, l));
  const auto docOf = [&](int l, const QString& id) -> const GuideDoc* {
    for (const GuideDoc& d : byLang[static_cast<size_t>(l)])
      if (d.id == id) return &d;
    return nullptr;
  };
  // One differing title, text, role, message count or button label counts as a change by the user,
  // and the thread is then left alone.
  const auto untouched = [](const ChatThread& t, const GuideDoc& d) {
    if (t.title != d.title || static_cast<qsizetype>(t.messages.size()) != d.messages.size()) return false;
    for (size_t i = 0; i < t.messages.size(); ++i) {
      const ChatMessage& m = t.messages[i];
      if (m.role != ChatRole::assistant || m.text != d.messages[static_cast<qsizetype>(i)]) return false;
    }
    return t.messages.back().guideActionLabel == d.actionLabel;
  };
  int changed = 0;
  for (const QString& id : guideIds()) {
    const ChatThread* t = store.find(id);
    const GuideDoc* want = docOf(lang, id);
    // An empty thread must be ruled out before untouched runs, and a thread already in the wanted
    // language needs no work.
    if (!t || !t->guide || t->messages.empty() || !want || untouched(*t, *want)) continue;
    bool seeded = false;
    for (int l = 0; l < 5 && !seeded; ++l)
      if (const GuideDoc* d = docOf(l, id); d && l != lang) seeded = untouched(*t, *d);
    // A translation with another number of messages is not applied, so the texts pair up one to
    // one.
    if (!seeded || static_cast<qsizetype>(t->messages.size()) != want->messages.size()) continue;
    store.retextGuide(id, want->title, want->messages, want->action, want->actionLabel);

    ++changed;
  }
  return changed;
}

// ---- the chat service's guide threads ----

std::optional<QString> ChatAi::_guideFlagFile() {
  const auto dir = svc_.store().dir();
  if (!dir) return std::nullopt;
  return *dir + QStringLiteral("/seeded_guides.json");
}

namespace {
// Permissions are narrowed to the owner before any content is written. QSaveFile puts the data in
// a temporary file that replaces the old one on commit, so a failure leaves no half-written flag.
void writeFlag(const QString& path, const ordered_json& j) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
    throw std::runtime_error(f.errorString().toStdString());
  }
  f.write(QByteArray::fromStdString(j.dump()));
  if (!f.commit()) throw std::runtime_error(f.errorString().toStdString());
}
}  // namespace

QCoro::Task<int> ChatAi::_createGuideThreads() {
  const std::vector<GuideDoc> docs = loadGuideDocs(env_.assetRoot, static_cast<int>(i18n::currentLang()));
  if (docs.empty()) co_return 0;
  ChatStore& store = svc_.store();
  const int64_t t0 = now();
  std::optional<QString> firstMade;
  int made = 0;
  for (size_t j = 0; j < docs.size(); ++j) {
    const GuideDoc& d = docs[j];
    // Guides that are still there are skipped, so a repeated call only fills the gaps.
    if (store.find(d.id)) continue;
    const auto n = static_cast<int64_t>(d.messages.size());
    std::vector<ChatMessage> messages;
    for (int64_t l = 0; l < n; ++l) {
      // Stamps count up to just below the thread's own. With t0 1000, the third guide (j = 2) and
      // three messages, they are 995, 996 and 997, and the thread gets 998. Earlier guides thus
      // get later thread stamps.
      messages.emplace_back(ChatRole::assistant, d.messages[l], t0 - static_cast<int64_t>(j) - n + l);
    }
    messages.back().guideAction = d.action;
    messages.back().guideActionLabel = d.actionLabel;
    auto t = std::make_unique<ChatThread>(d.id, d.title, t0 - static_cast<int64_t>(j), std::move(messages));
    t->guide = true;
    store.addThread(std::move(t), ThreadWrite{});
    if (!firstMade) firstMade = d.id;
    ++made;
  }
  if (made > 0) {
    // The first loaded guide is opened even if it existed before and only later ones were made.
    const QString pick = store.find(docs.front().id) ? docs.front().id : *firstMade;
    store.setCurrentId(pick);
    store.markSeen(store.find(pick));
  }
  co_return made;
}

QCoro::Task<void> ChatAi::seedGuidesIfFirstRun() {
  try {
    const auto flag = _guideFlagFile();
    if (!flag) throw std::runtime_error("no chat store folder");
    if (QFile::exists(*flag)) co_return;
    ordered_json j;
    // Someone who already has chats gets no guides, and the flag records that, so emptying the
    // chat list later does not trigger seeding.
    if (!svc_.store().threads().empty()) {
      j["seeded"] = false;
      j["reason"] = "existing";
      j["at"] = now();
      writeFlag(*flag, j);
      co_return;
    }
    const int count = co_await _createGuideThreads();
    j["seeded"] = count > 0;
    j["count"] = count;
    j["at"] = now();
    writeFlag(*flag, j);
    if (count > 0) svc_.guideActions().setFirstGuideLaunch();
  } catch (const std::exception& e) {
    log(QStringLiteral("§6bz-59 guide seed failed: ") + QString::fromUtf8(e.what()));
  }
}

// Ignores the flag and the existing chats, unlike the first-run path. A failed flag write is only
// logged, because the threads are already made and the count must still be returned.
QCoro::Task<int> ChatAi::reseedGuides() {
  const int count = co_await _createGuideThreads();
  if (count == 0) co_return 0;
  try {
    if (const auto flag = _guideFlagFile()) {
      ordered_json j;
      j["seeded"] = true;
      j["count"] = count;
      j["at"] = now();
      j["manual"] = true;
      writeFlag(*flag, j);
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("§6bz-59 guide seed failed: ") + QString::fromUtf8(e.what()));
  }
  svc_.guideActions().setFirstGuideLaunch();
  co_return count;
}

}  // namespace torvane::app::chat
