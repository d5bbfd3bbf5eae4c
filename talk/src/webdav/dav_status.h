#pragma once
// How a WebDAV step reports: fine, or the HTTP status to answer with at once.
#include "common/result.h"

namespace torvane::talk {

using DavStatus = Result<void, unsigned>;
template <class T>
using DavResult = Result<T, unsigned>;

// The status a failed step answers with.
inline Failure<unsigned> answer_with(unsigned status) { return Failure<unsigned>{status}; }

}  // namespace torvane::talk
