#pragma once
// The end of a share request: the charset of text files and the request log line.
#include <chrono>
#include <string>
#include <string_view>

#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

// Adds "; charset=utf-8" to a text-like Content-Type without charset when the file's first
// 8192 bytes are UTF-8. The file is the open descriptor `file_fd` (read from its start; only a
// regular file is read), or a path opened without a link in its last piece and never blocking.
void amend_text_charset(HttpFields& headers, int file_fd);
void amend_text_charset(HttpFields& headers, const std::string& file_path);
bool is_text_like_media_type(std::string_view media_type);

// "webdav: {peer} -> {local} {method} {path} => {status}", left out when the same line was
// written less than 30 seconds before.
void log_request(const std::string& peer, const std::string& local, const std::string& method, const std::string& path,
                 unsigned status);
// As log_request at a given monotonic time (tests).
void log_request_at(const std::string& peer, const std::string& local, const std::string& method,
                    const std::string& path, unsigned status, std::chrono::steady_clock::time_point now);

}  // namespace torvane::talk
