// The closing lines of a run on a terminal (standard error only): one line with the counts,
// the compile verdict and the time taken, then the failed documents again, together, since on
// a long run their lines are scattered among the successes.
#pragma once

#include <string>

#include "app/run_record.h"

namespace docferry::app {

// "📊 Summary: 260 uploaded, 0 unchanged, 4 failed · compile failed · 6.4s\n"; a line counting
// the files of other kinds the gathering passed over, when it passed over any; and when some
// documents failed and `listFailures`, a heading and one "   ❌ DOC (FILE): ERROR" line each.
std::string ClosingSummary(const RunRecord& record, bool listFailures);

}  // namespace docferry::app
