#pragma once
// A share mounter for tests: "mounts" a host's root on a folder given beforehand.
#include <QString>
#include <optional>
#include <vector>

#include "app/share/drive_mounter.h"

namespace torvane::app::chat::testing {

// A share mounter that mounts a host's root on a folder of its own, or fails when told to.
struct FakeMounter : DriveMounter {
  QString base;
  std::optional<QString> failure;
  int mountCalls = 0;
  std::vector<DavMount> mounted;
  QCoro::Task<std::vector<DavMount>> mounts() override {
    std::vector<DavMount> copy = mounted;  // co_return would move the member out
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> mount(QString host, QString) override {
    ++mountCalls;
    if (failure) co_return std::optional<QString>(*failure);
    mounted.push_back({host, base});
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> unmount(QString) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> open(QString) override { co_return std::nullopt; }
};

}  // namespace torvane::app::chat::testing
