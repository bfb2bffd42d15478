// Why a target of a fleet did not succeed, in a few words for its row of the closing table; the
// lines above the table give the cause in full.
#pragma once

#include <optional>
#include <string>

#include "app/run_record.h"
#include "pipeline/pipeline.h"
#include "util/error.h"

namespace docferry::app {

// How a target's deployment ended: its record, and when the pipeline ran to an end of its own,
// the stage that ended it and the error it ended with.
struct TargetEnding {
  const RunRecord& Record;
  int Status = 0;
  std::optional<pipeline::RunStage> Stage;
  const docferry::Error* Error = nullptr;
};

// "connect: HTTP 401 (login refused)", "compile failed", "2 upload(s) failed", "by SIGTERM"; empty
// for a target that succeeded.
std::string TargetReason(const TargetEnding& ending);

}  // namespace docferry::app
