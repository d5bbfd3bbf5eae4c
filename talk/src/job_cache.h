#pragma once
// Views of job folders kept between queries while the kernel reports no change under them
// (inotify on each job folder and its results/ and followup/ folders, and on the jobs folder).
// The pending pick, the sweep and the status then read only the jobs that changed. A job that
// cannot be watched is read from disk every time.
#include <memory>
#include <string>
#include <vector>

#include "talk/src/job_queries.h"

namespace torvane::talk {

// The view of every folder, in the given order; `jobs` is the folder they were listed from.
std::vector<std::shared_ptr<const JobView>> cached_job_views(const std::string& jobs,
                                                             const std::vector<JobFolder>& folders);

}  // namespace torvane::talk
