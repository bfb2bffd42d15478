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

namespace docferry::pipeline {

// Poll timing: the first poll goes out at once, the next after FirstPollDelay, and each wait
// after that is half as long again, up to the server's Retry-After (and never past MaxPollDelay).
struct PollTiming {
  std::chrono::milliseconds FirstPollDelay{100};
  std::chrono::milliseconds MaxPollDelay{10000};
  double Growth = 1.5;
};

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

// The wait before the next poll, given the previous wait (zero before the second poll).
std::chrono::milliseconds NextPollDelay(std::chrono::milliseconds previous,
                                        std::optional<std::chrono::seconds> retryAfter, const PollTiming& timing);

}  // namespace docferry::pipeline
