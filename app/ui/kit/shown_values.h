#pragma once
// The values a controller last announced for each of its concerns: a refresh announces only the
// concerns whose values changed (every one at the first refresh).
#include <QVariant>
#include <array>
#include <cstddef>

namespace torvane::app::ui {

template <class Owner, size_t N>
class ShownValues {
 public:
  using Notifier = void (Owner::*)();
  void announce(Owner& owner, const QVariant (&now)[N], const Notifier (&notifiers)[N]) {
    for (size_t i = 0; i < N; ++i) {
      if (last_[i].isValid() && last_[i] == now[i]) continue;
      last_[i] = now[i];
      (owner.*notifiers[i])();
    }
  }

 private:
  std::array<QVariant, N> last_;
};

}  // namespace torvane::app::ui
