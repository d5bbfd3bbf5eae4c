// Rule packs: Markdown texts of rules for the AI engines, parsed into items, merged layer over
// layer, demoted where no enforcer exists, and rendered as the prompt's bullet list.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace torvane::app {

enum class RuleEnforce { prompt, approval, gate };  // rank: prompt lowest, gate highest

QString toString(RuleEnforce e);

struct RuleItem {
  QString id;
  QString title;
  QString body;
  QString scope = QStringLiteral("all");
  bool lock = false;
  bool enabled = true;
  QString layer;
  RuleEnforce enforce = RuleEnforce::prompt;
  bool enforceDeclared = false;
  bool operator==(const RuleItem&) const = default;
};

struct RuleOverrideIgnored {
  QString id;
  QString title;
  QString layer;
  QString reason;  // "잠금 항목" or "강제 완화"
  QString toString() const;
};

struct RuleMergeResult {
  QList<RuleItem> items;
  QList<RuleOverrideIgnored> ignored;
};

struct RuleEnforceDemoted {
  QString id;
  RuleEnforce declared;
  QString toString() const;
};

struct RuleEnforceResult {
  QList<RuleItem> items;
  QList<RuleEnforceDemoted> demoted;
};

namespace RulePack {
// The rule ids the rule gate can enforce.
const QStringList& registeredEnforcers();
QList<RuleItem> parse(const QString& text, const QString& layer);
RuleMergeResult merge(const QList<QList<RuleItem>>& layers);
RuleEnforceResult applyEnforcers(const QList<RuleItem>& items);
QString render(const QList<RuleItem>& items, bool dev, bool simple);
}  // namespace RulePack

}  // namespace torvane::app
