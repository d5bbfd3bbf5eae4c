#pragma once
// The composer's AI controls without a scene: the model sheet's rows, notes and inks, what a
// pick calls and the notice it leaves, the AI switch's look, the query prompt's texts and the
// proposal card's target line. Texts come in the current language.
#include <QString>
#include <QStringList>
#include <vector>

#include "app/chat/engines/ai_engine.h"
#include "app/ui/chat/core/bubble_rules.h"

namespace torvane::app::ui::aictl {

// The engine's default answering model while a thread chooses "auto" without a valid record.
QString defaultAnswering(AiEngineKind kind);

// The hint of an entry ("auto" or a choice id) while no turn runs.
QString modelHint(AiEngineKind kind, const QString& entry);

// The colour of an id's label among the choices (lowest tier first).
bubble::Ink modelTierInk(const QList<ModelChoice>& choices, const QString& id);

enum class EntryStatus { none, nextTurn, rerunNow, answeringNow };
QString statusText(EntryStatus s);

struct SheetRow {
  QString id;
  QString label;
  QString note;
  bool chosen = false;
  bubble::Ink ink = bubble::Ink::accentInk;  // none: the chosen entry (primary text, bold)
  EntryStatus status = EntryStatus::none;
};

struct ModelSheet {
  QString threadId;
  AiEngineKind kind = AiEngineKind::claude;
  QString setting;
  bool running = false;
  QString header;
  QString footnote;            // empty without a running turn
  std::vector<SheetRow> rows;  // highest tier first, then "auto"
};

// The sheet as it opens for a thread with model setting `setting` ("auto" or an id) and the
// automatic choice's record `autoModel`.
ModelSheet buildModelSheet(const QString& threadId, AiEngineKind kind, const QString& setting, const QString& autoModel,
                           bool running);

struct ModelPick {
  enum Call { none, switchNow, setModel } call = none;
  QString reason;
  QString notice;
  int noticeMs = 0;
};
ModelPick pickModel(const ModelSheet& sheet, int row);

// The AI switch: its tooltip by state.
QString aiSwitchTip(bool engineOff, bool on);

// The query prompt's title and body.
QString askTitle(const QString& shortSender, bool order);
QString askBody(const QString& text);

// The proposal card's "To: " line.
QString proposalTargets(const QStringList& targets);

}  // namespace torvane::app::ui::aictl
