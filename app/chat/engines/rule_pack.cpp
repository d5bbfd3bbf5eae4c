/*
 * Turns rule texts into the bullet list of a prompt. parse cuts a text into items stamped with
 * their layer, and merge folds the lists in the order given, so a later layer overrides an earlier
 * one except where a lock or a stronger enforcement holds. applyEnforcers belongs after merge,
 * because an override can still raise a level there, and render writes out what is left. Nothing
 * is shared between the steps but the fixed id list; refusals and demotions come back as records
 * beside the items.
 */
#include "app/chat/engines/rule_pack.h"

#include <QMap>
#include <QRegularExpression>

namespace torvane::app {

QString toString(RuleEnforce e) {
  switch (e) {
    case RuleEnforce::gate: return QStringLiteral("gate");
    case RuleEnforce::approval: return QStringLiteral("approval");
    case RuleEnforce::prompt: break;
  }
  return QStringLiteral("prompt");
}

QString RuleOverrideIgnored::toString() const {
  return id + QLatin1Char('(') + title + QStringLiteral(") ← ") + layer + QStringLiteral(" 덮어쓰기 무시(") + reason +
         QLatin1Char(')');
}

QString RuleEnforceDemoted::toString() const {
  return id + QStringLiteral(": ") + torvane::app::toString(declared) +
         QStringLiteral(" 선언 → 강제기 미등록이라 prompt으로 격하");
}

namespace RulePack {

const QStringList& registeredEnforcers() {
  static const QStringList ids = {QStringLiteral("outbound-publish"), QStringLiteral("destructive-confirm")};
  return ids;
}

namespace {

struct Draft {
  std::optional<QString> id;
  QString title;
  QString scope = QStringLiteral("all");
  bool lock = false;
  bool enabled = true;
  RuleEnforce enforce = RuleEnforce::prompt;
  bool enforceDeclared = false;
  QStringList body;
  bool inMeta = false;
};

// Closes the rule being collected and resets the draft, so no meta value leaks into the next rule.
// A rule whose body is blank is dropped, so an override holding only meta lines, such as "enabled:
// false", yields no item.
void flush(Draft& d, const QString& layer, QList<RuleItem>& out) {
  if (d.id) {
    while (!d.body.isEmpty() && d.body.front().trimmed().isEmpty()) d.body.removeFirst();
    while (!d.body.isEmpty() && d.body.back().trimmed().isEmpty()) d.body.removeLast();
    if (!d.body.isEmpty()) {
      RuleItem item;
      item.id = *d.id;
      // The id stands in for a missing title; merge relies on this to tell that none was given.
      item.title = d.title.isEmpty() ? *d.id : d.title;
      item.body = d.body.join(QLatin1Char('\n'));
      item.scope = d.scope;
      item.lock = d.lock;
      item.enabled = d.enabled;
      item.layer = layer;
      item.enforce = d.enforce;
      item.enforceDeclared = d.enforceDeclared;
      out << item;
    }
  }
  d = Draft{};
}

// Relies on the enumerators being declared from weakest to strongest: prompt 0, approval 1, gate
// 2.
int rank(RuleEnforce e) { return static_cast<int>(e); }

}  // namespace

QList<RuleItem> parse(const QString& text, const QString& layer) {
  static const QRegularExpression head(QStringLiteral(R"(^@rule\s+([A-Za-z0-9_.:-]+)\s*$)"));
  static const QRegularExpression meta(QStringLiteral(R"(^(title|scope|lock|enforce|enabled)\s*:\s*(.*)$)"));
  QList<RuleItem> out;
  Draft d;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    QString right = line;
    while (!right.isEmpty() && right.back().isSpace()) right.chop(1);
    // Only trailing space is stripped, so a carriage return does no harm while an indented "@rule
    // x" remains body text.
    const auto h = head.match(right);
    if (h.hasMatch()) {
      flush(d, layer, out);
      d.id = h.captured(1);
      d.inMeta = true;
      continue;
    }
    // Text ahead of the first header belongs to no rule and is dropped.
    if (!d.id) continue;
    if (d.inMeta) {
      const QString t = line.trimmed();
      if (t.isEmpty()) {
        d.inMeta = false;
        continue;
      }
      const auto m = meta.match(t);
      if (m.hasMatch()) {
        const QString key = m.captured(1);
        const QString value = m.captured(2).trimmed();
        if (key == QLatin1String("title")) {
          d.title = value;
        } else if (key == QLatin1String("scope")) {
          d.scope = value.isEmpty() ? QStringLiteral("all") : value;
        } else if (key == QLatin1String("lock")) {
          d.lock = value.toLower() == QLatin1String("true");
        } else if (key == QLatin1String("enforce")) {
          // An unknown value becomes prompt yet still counts as declared, so merge treats it as an
          // attempt to weaken a stronger rule.
          const QString v = value.toLower();
          d.enforce = v == QLatin1String("gate")       ? RuleEnforce::gate
                      : v == QLatin1String("approval") ? RuleEnforce::approval
                                                       : RuleEnforce::prompt;
          d.enforceDeclared = true;
        } else {
          d.enabled = value.toLower() != QLatin1String("false");
        }
        continue;
      }
      // The first line that is no known key ends the meta block and is itself body; a later
      // "title: x" is then plain text.
      d.inMeta = false;
    }
    d.body << line;
  }
  flush(d, layer, out);
  return out;
}

RuleMergeResult merge(const QList<QList<RuleItem>>& layers) {
  QMap<QString, RuleItem> byId;
  QStringList order;
  RuleMergeResult r;
  for (const auto& layer : layers) {
    for (const RuleItem& in : layer) {
      auto it = byId.find(in.id);
      if (it == byId.end()) {
        order << in.id;
        byId.insert(in.id, in);
        continue;
      }
      const RuleItem& old = *it;
      // The first item seen with an id decides the lock, even against a duplicate in its own
      // layer.
      if (old.lock) {
        r.ignored << RuleOverrideIgnored{old.id, old.title, in.layer, QStringLiteral("잠금 항목")};
        continue;
      }
      RuleItem next = old;
      bool softened = false;
      if (in.enforceDeclared) {
        // Enforcement only climbs: approval over gate leaves gate and is reported, yet the new
        // body is still taken.
        if (rank(in.enforce) > rank(old.enforce)) {
          next.enforce = in.enforce;
        } else if (rank(in.enforce) < rank(old.enforce)) {
          softened = true;
        }
      }
      next.title = in.title == in.id ? old.title : in.title;
      next.body = in.body;
      next.layer = in.layer;
      next.enabled = in.enabled;
      // Switching an enforced rule off is a softening too: only pass-all stops the enforcers.
      if (!in.enabled && old.enforce != RuleEnforce::prompt) {
        next.enabled = old.enabled;
        softened = true;
      }
      if (softened) r.ignored << RuleOverrideIgnored{old.id, old.title, in.layer, QStringLiteral("강제 완화")};
      // "all" is also the default, so an override that names no scope must not widen a task rule.
      next.scope = (old.scope == QLatin1String("task") && in.scope == QLatin1String("all")) ? old.scope : in.scope;
      next.lock = old.lock;
      next.enforceDeclared = old.enforceDeclared;
      *it = next;
    }
  }
  // QMap iterates by sorted id; this list restores the order of first appearance.
  for (const QString& id : order) r.items << byId.value(id);
  return r;
}

RuleEnforceResult applyEnforcers(const QList<RuleItem>& items) {
  RuleEnforceResult r;
  for (const RuleItem& item : items) {
    // A gate rule with an id outside the registered list stays in the result as prompt text, and
    // its declared level is recorded.
    if (item.enforce != RuleEnforce::prompt && !registeredEnforcers().contains(item.id)) {
      r.demoted << RuleEnforceDemoted{item.id, item.enforce};
      RuleItem copy = item;
      copy.enforce = RuleEnforce::prompt;
      r.items << copy;
    } else {
      r.items << item;
    }
  }
  return r;
}

QString render(const QList<RuleItem>& items, bool dev, bool simple) {
  QString out;
  for (const RuleItem& item : items) {
    if (!item.enabled) continue;
    // Simple mode outweighs dev: dev rules need dev without simple, and task rules need only that
    // simple is off.
    if (item.scope == QLatin1String("dev") && !(dev && !simple)) continue;
    if (item.scope == QLatin1String("task") && simple) continue;
    const QStringList lines = item.body.split(QLatin1Char('\n'));
    out += QStringLiteral("- ") + lines.front() + QLatin1Char('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) out += lines[i] + QLatin1Char('\n');
  }
  while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
  return out;
}

}  // namespace RulePack
}  // namespace torvane::app
