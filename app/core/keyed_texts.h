#pragma once
// A screen's table of texts by key in the five languages.
#include <QHash>
#include <QString>
#include <cstddef>

#include "app/core/i18n.h"

namespace torvane::app {

struct KeyedText {
  const char* key;
  const char* ko;
  const char* en;
  const char* zh;
  const char* zhHant;
  const char* ja;

  QString text() const { return i18n::t5(ko, en, zh, zhHant, ja); }
};

class KeyedTexts {
 public:
  template <std::size_t N>
  explicit KeyedTexts(const KeyedText (&rows)[N]) {
    for (const KeyedText& r : rows) index_.insert(QString::fromLatin1(r.key), &r);
  }
  bool has(const QString& key) const { return index_.contains(key); }
  // The text of `key` in the current language; the key itself when the table has none.
  QString text(const QString& key) const {
    const auto it = index_.constFind(key);
    return it == index_.cend() ? key : (*it)->text();
  }

 private:
  QHash<QString, const KeyedText*> index_;
};

}  // namespace torvane::app
