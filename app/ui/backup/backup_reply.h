#pragma once
// A backup command's refusal: empty when the reply's ok is true, else "<cmd> failed: <error>".
#include <QString>
#include <nlohmann/json.hpp>

namespace torvane::app {

inline QString backupRefusal(const nlohmann::json& reply, const char* cmd) {
  const auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return {};
  const auto e = reply.find("error");
  return QString::fromUtf8(cmd) + QStringLiteral(" failed: ") +
         (e != reply.end() && e->is_string() ? QString::fromStdString(e->get<std::string>())
                                             : QStringLiteral("unknown error"));
}

}  // namespace torvane::app
