#pragma once
// The fuzz target over IPC request decoding: any bytes, decoded as a request and as the backup
// settings file. Aborts when a decoded request is not valid JSON, or when a refusal text could
// not be sent in a reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "service/src/backup/config.h"
#include "service/src/ipc/request.h"
#include "service/src/ipc/response.h"

namespace torvane::service {

inline void ipc_fuzz_one(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = parse_request(body);
  json::Value v;
  bool syntax_ok = json::parse(body, v).ok();
  if (req && !syntax_ok) std::abort();
  if (!req) {
    if (req.error().empty()) std::abort();
    if (response_bytes(Response::Error{"malformed request: " + req.error()}) == kSerializeFailureReply) std::abort();
  }
  BackupConfig cfg;
  // Settings can only be read from valid JSON.
  const bool file_ok = parse_backup_config(body, cfg).ok();
  if (file_ok && !syntax_ok) std::abort();
}

}  // namespace torvane::service
