// Compiling on the server, with its console printed as the lines arrive. Through the work
// queue when the server has one: the compile is started, then polled, so no request waits for
// it and no gateway limit cuts it short; it may take as long as the server needs, unless a
// limit is set. A server without the queue gets one action/compile request, as before.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/work_polling.h"

namespace docferry::pipeline {

// What a run remembers between compiles.
struct CompileState {
  bool WorkQueueMissing = false;  // the server answered 404 or 405 to POST .../work
};

struct CompileOutcome {
  std::vector<std::string> Console;  // every line the server sent, in order
  std::optional<Error> Failure;      // the request failed, the server reported errors, or time ran out
  std::vector<nlohmann::json> Errors;  // the errors the server listed in its final answer
  bool Cancelled = false;            // Ctrl-C or SIGTERM: the work was cancelled on the server
};

// Prints the compile heading, the console block and the verdict. `timeout` bounds the whole
// compile through the work queue (0: no limit); when it passes, or a cancel arrives, the work
// is cancelled on the server (what it compiled stays compiled).
CompileOutcome CompileAndReport(const PipelineConfig& config, const std::vector<std::string>& docNames,
                                std::string_view flags, CompileState& state, ui::Printer& printer,
                                PollTiming timing = {});

}  // namespace docferry::pipeline
