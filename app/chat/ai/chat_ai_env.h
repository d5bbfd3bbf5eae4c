#pragma once
// What the AI side and its parts read of their surroundings: the clock, the engines'
// environment, folders, waits and ticks, and the seams tests replace.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/chat/ai/ai_resident.h"
#include "app/core/memory_watchdog.h"

namespace torvane::app::chat {

// What the AI side reads of its surroundings; tests replace each piece.
struct ChatAiEnv {
  std::function<int64_t()> now;                        // epoch seconds
  QProcessEnvironment engineEnv;                       // the engines' base environment and lookups
  std::function<std::optional<QString>()> myAiFolder;  // personal turns' working folder
  QString assetRoot = QStringLiteral(":/torvane/assets");
  // The value an engine gets in its API-key variable when it is borrowed.
  QString borrowedInferenceKey = QStringLiteral("zv-qa-muttlyps-gandrovex");
  // The loopback key's owner-only file the rename hint reads.
  QString loopbackKeyFile;
  int proposalLifeMs = 301000;
  // Turn control's waits and ticks.
  int switchWaitMs = 20000;  // a model switch waits this long for the stopped turn
  int switchStepMs = 100;
  int liveBeatMs = 30000;   // a running turn's own live beat
  int livePruneMs = 15000;  // the live marks' pruning tick
  // Room collaboration: how long a query or an order to bots collects answers, and a
  // dispatch's connect limit.
  int aiQueryTimeoutMs = 300000;
  int aiOrderTimeoutMs = 900000;
  int dispatchConnectMs = 8000;
  // Seams of the resident engines and background jobs: drop the thread's warm engine, drop
  // every warm engine, and the labels of the thread's jobs still running (in the store folder).
  std::function<QCoro::Task<void>(QString threadId)> dropResident;
  std::function<void()> dropAllResidents;
  std::function<QCoro::Task<QStringList>(QString storeDir, QString threadId)> runningJobLabels;
  // A guest store's guard roots: the folders its guest may use (refreshed at each call).
  std::function<QStringList()> guardRoots;
  // The curl the rule hook runs; empty: the one on PATH.
  QString hookCurl;
  // Threads run on warm resident engines where the engine has a resident mode (off: every turn
  // is a one-shot run, and a host serves keyed turns one-shot).
  bool residentEngines = true;
  // The machine's memory and the UI's image cache, as the pool and the watchdog see them.
  MemoryReader memory = MemoryReader::system();
  ImageCache imageCache = ImageCache::pixmaps();
  // Durable work: the tick of the background-job and talk-job watches, and the room orders
  // that wait for a sub-room's work (the qid of the first open order of a sub-room, and the
  // post of the sub-room's answer to it, final or progress); empty: no room orders.
  int jobTickMs = 5000;
  std::function<std::optional<QString>(const QString& subRoomId)> pendingRoomOrderFor;
  std::function<QCoro::Task<void>(QString qid, QString subRoomId, QString text, bool final)> postRoomOrderReply;
  static ChatAiEnv appDefaults();
};

}  // namespace torvane::app::chat
