#pragma once
// thread.md: the whole conversation of a job as one text for the AI that answers it.
#include <string>

#include "talk/src/job_documents.h"
#include "talk/src/job_queries.h"

namespace torvane::talk {

// The header, the order section, then follow-ups and results by ts (follow-ups first among
// equal ts). Unreadable documents are simply absent.
std::string render_thread(const JobView& view, const TalkOrder& order);
std::string render_thread(const JobFolder& job, const TalkOrder& order);

// Renders and writes <job>/thread.md; the write's error, which callers ignore.
IoStatus write_thread(const JobView& view, const TalkOrder& order);

}  // namespace torvane::talk
