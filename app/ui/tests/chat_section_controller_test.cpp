// The chat section's controller without a window, over a real chat service: a plain-value view
// reports the composer and the list and applies the controller's requests as the section's QML
// does. Enter and compositions, the caret repair after a commit, what follows a store change,
// a height change, find's scroll to a hit and the composer's chips across store changes.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/chat_service.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/tests/offscreen_app.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

QGuiApplication& guiApp() {
  return torvane::app::ui::testing::offscreenApp<QGuiApplication>("chat_section_controller_test");
}

// Turns the event loop until `done` holds, at most `ms`; says whether it held.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// The section's view as plain values: a text field and a reversed list of rows 100 high (row r
// spans -100 (r + 1) .. -100 r), 600 high, at `contentY`.
struct PlainView {
  ChatSectionController& c;
  QString text;
  int cursor = 0, selStart = 0, selEnd = 0;
  bool preedit = false;
  double contentY = -600, height = 600;
  int rows = 0;
  // Rows beyond this one are not built.
  int builtUpTo = 1000000;
  std::vector<double> animatedToNewest, animatedToHit, contentYs;
  std::vector<std::pair<int, int>> positions;
  std::vector<int> carets;

  explicit PlainView(ChatSectionController& controller) : c(controller) {
    QObject::connect(&c, &ChatSectionController::composerTextRequested, [this](const QString& t, int at) {
      text = t;
      place(0);
      place(at);
    });
    QObject::connect(&c, &ChatSectionController::composerEditRequested,
                     [this](int from, int to, const QString& t, int at) {
                       text.replace(from, to - from, t);
                       place(from + static_cast<int>(t.size()));
                       place(at);
                     });
    QObject::connect(&c, &ChatSectionController::composerCursorRequested, [this](int at) {
      carets.push_back(at);
      place(at);
    });
    QObject::connect(&c, &ChatSectionController::measureWanted, [this] { list(ChatSectionController::ListMeasured); });
    QObject::connect(&c, &ChatSectionController::animateToNewest, [this](double y) { animatedToNewest.push_back(y); });
    QObject::connect(&c, &ChatSectionController::animateToHit, [this](double y) { animatedToHit.push_back(y); });
    QObject::connect(&c, &ChatSectionController::contentYRequested, [this](double y) {
      contentYs.push_back(y);
      moveTo(y);
    });
    // Positioning at a row builds it.
    QObject::connect(&c, &ChatSectionController::positionRequested, [this](int row, int mode) {
      positions.push_back({row, mode});
      builtUpTo = std::max(builtUpTo, row);
      moveTo(row < 0 ? -height : -100.0 * row - 50 - height / 2);
    });
  }
  void composer() { c.composerInput(text, cursor, selStart, selEnd, preedit); }
  void place(int at) {
    cursor = selStart = selEnd = at;
    composer();
  }
  // Typed at the caret: the field reports the new text with its caret already moved.
  void type(const QString& s) {
    text.insert(cursor, s);
    place(cursor + static_cast<int>(s.size()));
  }
  void list(ChatSectionController::ListChange change) {
    const int hit = c.hitRow();
    const bool hitBuilt = hit >= 0 && hit <= builtUpTo;
    c.listChanged(change, contentY, -100.0 * rows, 100.0 * rows, height, 14, 8, builtUpTo >= 0 ? 0 : NAN,
                  hitBuilt ? -100.0 * (hit + 1) : NAN, hitBuilt ? 100 : NAN);
  }
  void moveTo(double y) {
    contentY = y;
    list(ChatSectionController::ListMoved);
  }
  // Scrolled `offset` up from the newest end.
  void scrollUp(double offset) { moveTo(-height - offset); }
};

class Section : public ::testing::Test {
 protected:
  void SetUp() override {
    guiApp();
    ASSERT_TRUE(dir_.isValid());
    setSupportDirOverride(dir_.path());
    chat::testing::FakeChatEnv e;
    e.files->supportDir = [this] { return std::optional<QString>(dir_.path()); };
    e.account->email = [] { return std::optional<QString>(QStringLiteral("kim@example.com")); };
    e.account->virtualId = [] { return std::optional<int64_t>(7001); };
    svc_ = std::make_unique<chat::ChatService>(e);
    QCoro::waitFor(svc_->bindAccount(7));
    auto& env = envs_.section;
    env.service = [this]() -> chat::ChatService& { return *svc_; };
    env.email = [] { return QStringLiteral("kim@example.com"); };
    env.virtualId = [] { return int64_t{7001}; };
    env.accountId = [] { return std::optional<int64_t>(7); };
    env.roster = [](const chat::ChatThread&) { return std::vector<composer::MentionTarget>(); };
    env.aiQueryPendingIn = [](const QString&) { return false; };
    env.clipboard = []() -> const QMimeData* { return nullptr; };
    env.lowMemoryNotice = [] { return std::optional<QString>(); };
    env.startStore = false;
    addThread(QStringLiteral("a"), 30);
    addThread(QStringLiteral("b"), 2);
    store().setCurrentId(QStringLiteral("a"));
    c_ = std::make_unique<ChatSectionController>(envs_);
    view_ = std::make_unique<PlainView>(*c_);
    view_->list(ChatSectionController::ListResized);
    c_->componentComplete();
    view_->rows = c_->itemCount();
    view_->list(ChatSectionController::ListMeasured);
    // The thread opens at its newest end.
    view_->positions.clear();
    ASSERT_TRUE(waitFor([&] { return !view_->positions.empty(); })) << "waited for the jump to the newest end";
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    view_->positions.clear();
    view_->contentYs.clear();
    view_->animatedToNewest.clear();
  }
  void TearDown() override {
    view_.reset();
    c_.reset();
    svc_.reset();
    setSupportDirOverride(std::nullopt);
  }
  chat::ChatStore& store() { return svc_->store(); }
  void addThread(const QString& id, int messages) {
    auto t = std::make_unique<chat::ChatThread>(id, id, 1772460300, std::vector<chat::ChatMessage>{});
    for (int i = 0; i < messages; ++i)
      t->messages.emplace_back(i % 2 ? chat::ChatRole::assistant : chat::ChatRole::user,
                               QStringLiteral("message %1").arg(i), 1772460300 + i * 60);
    store().addThread(std::move(t));
  }
  void addMessage(const QString& text) {
    testEdit(
        store(), QStringLiteral("a"),
        [&](chat::ChatThread& t) { t.messages.emplace_back(chat::ChatRole::assistant, text, 1772470000); },
        chat::kInMemory);
    view_->rows = c_->itemCount();
  }
  size_t messageCount(const QString& id) { return store().find(id)->messages.size(); }

  QTemporaryDir dir_;
  std::unique_ptr<chat::ChatService> svc_;
  ChatScreenEnvs envs_;
  std::unique_ptr<ChatSectionController> c_;
  std::unique_ptr<PlainView> view_;
};

TEST_F(Section, EnterSendsUnlessAnInputMethodComposes) {
  int focused = 0;
  QObject::connect(c_.get(), &ChatSectionController::focusEditor, [&] { ++focused; });
  c_->composerFocused(true);
  view_->type(QStringLiteral("hello"));
  EXPECT_TRUE(c_->sendMode());
  // Composing: Enter is the input method's, and nothing goes.
  view_->preedit = true;
  view_->composer();
  EXPECT_FALSE(c_->composerKey(Qt::Key_Return, Qt::NoModifier, false));
  view_->preedit = false;
  view_->composer();
  EXPECT_FALSE(c_->composerKey(Qt::Key_Return, Qt::NoModifier, true)) << "a held key repeats nothing";
  EXPECT_EQ(messageCount(QStringLiteral("a")), 30u);
  EXPECT_TRUE(c_->composerKey(Qt::Key_Return, Qt::NoModifier, false));
  ASSERT_TRUE(waitFor([&] { return messageCount(QStringLiteral("a")) == 31; })) << "waited for the message";
  EXPECT_EQ(store().find(QStringLiteral("a"))->messages.back().text, QStringLiteral("hello"));
  EXPECT_EQ(view_->text, QString()) << "the composer empties";
  EXPECT_EQ(focused, 1);
  // Shift+Enter replaces the selection with a line break, the caret after it.
  view_->type(QStringLiteral("hello world"));
  view_->selStart = 6;
  view_->selEnd = 11;
  view_->composer();
  EXPECT_TRUE(c_->composerKey(Qt::Key_Return, Qt::ShiftModifier, false));
  EXPECT_EQ(view_->text, QStringLiteral("hello \n"));
  EXPECT_EQ(view_->cursor, 7);
}

TEST_F(Section, ACompositionIsNeverRewritten) {
  // Another section owns the draft; this one mirrors it at notifications, but not into a
  // composition, and rebuilds no rows while one runs in its focused field.
  QObject other;
  view_->preedit = true;
  view_->composer();
  store().setDraftOwner(&other);
  store().composerDrafts()[QStringLiteral("a")] = {{}, QStringLiteral("from the other section")};
  store().notifyThreads();
  EXPECT_EQ(view_->text, QString());
  view_->preedit = false;
  view_->composer();
  store().setDraftOwner(&other);
  store().notifyThreads();
  EXPECT_EQ(view_->text, QStringLiteral("from the other section"));
  EXPECT_EQ(view_->cursor, static_cast<int>(view_->text.size()));

  c_->composerFocused(true);
  view_->preedit = true;
  view_->composer();
  const int rows = c_->itemCount();
  addMessage(QStringLiteral("arrives while composing"));
  store().notifyThreads();
  EXPECT_EQ(c_->itemCount(), rows) << "no rebuild while composing";
  view_->preedit = false;
  view_->composer();
  EXPECT_EQ(c_->itemCount(), rows + 1) << "the rebuild once the composition ends";
}

TEST_F(Section, TheCaretGoesToTheEndAfterACommitOnly) {
  view_->type(QStringLiteral("abc"));
  // A composition at the end commits "한글" with the caret left inside it.
  view_->preedit = true;
  view_->composer();
  view_->text = QStringLiteral("abc한글");
  view_->preedit = false;
  view_->place(4);
  ASSERT_TRUE(waitFor([&] { return !view_->carets.empty(); })) << "waited for the caret repair";
  EXPECT_EQ(view_->carets, std::vector<int>{5});
  EXPECT_EQ(view_->cursor, 5);
  // A caret the user puts inside unchanged text stays.
  view_->place(1);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(view_->carets, std::vector<int>{5});
  EXPECT_EQ(view_->cursor, 1);
}

TEST_F(Section, StoreChangesFollowTheNewestOrShowThePill) {
  // Near the newest end: an arrival animates there.
  view_->scrollUp(100);
  addMessage(QStringLiteral("one"));
  ASSERT_TRUE(waitFor([&] { return !view_->animatedToNewest.empty(); })) << "waited for the animation";
  EXPECT_EQ(view_->animatedToNewest, std::vector<double>{8 - 600});
  EXPECT_FALSE(c_->unseenBelow());
  // Far up: the list stays, the pill shows; scrolling near the end takes it away.
  view_->animatedToNewest.clear();
  view_->scrollUp(500);
  addMessage(QStringLiteral("two"));
  ASSERT_TRUE(waitFor([&] { return c_->unseenBelow(); })) << "waited for the pill";
  EXPECT_TRUE(view_->animatedToNewest.empty());
  EXPECT_DOUBLE_EQ(c_->listOffset(), 500);
  view_->scrollUp(45);
  EXPECT_TRUE(c_->unseenBelow());
  view_->scrollUp(30);
  EXPECT_FALSE(c_->unseenBelow());
  // Another thread opens at its newest end.
  view_->scrollUp(500);
  store().setCurrentId(QStringLiteral("b"));
  store().announceList();
  ASSERT_TRUE(waitFor([&] { return !view_->positions.empty(); })) << "waited for the jump";
  EXPECT_EQ(view_->positions.front().first, -1);
}

TEST_F(Section, AHeightChangeKeepsTheDistanceFromTheNewestEnd) {
  view_->scrollUp(250);
  view_->height = 400;
  view_->list(ChatSectionController::ListResized);
  ASSERT_EQ(view_->contentYs.size(), 1u);
  EXPECT_DOUBLE_EQ(view_->contentYs[0], -400 - 250);
  EXPECT_DOUBLE_EQ(c_->listOffset(), 250);
  // At the end it stays at the end.
  view_->positions.clear();
  view_->scrollUp(0);
  view_->height = 600;
  view_->list(ChatSectionController::ListResized);
  EXPECT_EQ(view_->positions, (std::vector<std::pair<int, int>>{{-1, 0}}));
}

TEST_F(Section, FindShowsTheCurrentHit) {
  c_->openFind();
  c_->setFindQuery(QStringLiteral("message 23"));
  // Message 23 of 30 lies in row 6, not built yet.
  view_->builtUpTo = 3;
  c_->runFind();
  ASSERT_EQ(c_->hitRow(), 6);
  // A jump by the estimate (6/30 of the extent from the newest end), then one by the row, which
  // builds it; then it animates to where 30 % of the room it leaves lies below it.
  ASSERT_TRUE(waitFor([&] { return !view_->contentYs.empty(); })) << "waited for the estimated jump";
  EXPECT_DOUBLE_EQ(view_->contentYs[0], 8 - 600 - 2400.0 * 6 / 30);
  ASSERT_TRUE(waitFor([&] { return !view_->positions.empty(); })) << "waited for the jump by the row";
  EXPECT_EQ(view_->positions[0], std::make_pair(6, 1));
  ASSERT_TRUE(waitFor([&] { return !view_->animatedToHit.empty(); })) << "waited for the hit's animation";
  const double target = -700 + 100 - 600 + 0.3 * 500;
  EXPECT_DOUBLE_EQ(view_->animatedToHit[0], target);
  // The animation's end settles on the bubble as it then lies.
  view_->contentYs.clear();
  view_->list(ChatSectionController::HitSettled);
  EXPECT_EQ(view_->contentYs, std::vector<double>{target});
}

TEST_F(Section, TheChipsChangeWithTheComposerNotWithTheStore) {
  c_->attach({QStringLiteral("/tmp/notes.txt"), QStringLiteral("/tmp/photo.jpg")});
  AttachmentChipRows* chips = c_->attachmentChips();
  QAbstractItemModelTester tester(chips, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(chips->count(), 2);
  QSignalSpy resets(chips, &QAbstractItemModel::modelReset);
  QSignalSpy changes(chips, &QAbstractItemModel::dataChanged);
  // A message arrives: the list is rebuilt, the chips stay as they were made.
  const int rows = c_->itemCount();
  addMessage(QStringLiteral("arrives"));
  store().notifyThreads();
  ASSERT_EQ(c_->itemCount(), rows + 1) << "the list was rebuilt";
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(changes.count(), 0);
  c_->removeAttachment(0);
  EXPECT_EQ(resets.count(), 1);
  ASSERT_EQ(chips->count(), 1);
  EXPECT_EQ(chips->get(0)[QStringLiteral("label")].toString(), QStringLiteral("photo.jpg"));
  EXPECT_TRUE(chips->get(0)[QStringLiteral("image")].toBool());
}

}  // namespace
