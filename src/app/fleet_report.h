// The JSON report of a run to several targets (-report with -target): the run's own facts and a
// `targets` list, each entry holding the report its deployment would have written alone.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_record.h"

namespace docferry::app {

struct FleetEntry {
  std::string Target;
  std::string Outcome;                // "ok", "partial", "failed", "cancelled", "not started"
  std::string Endpoint, Ns;           // the endpoint without any password
  const RunRecord* Record = nullptr;  // null when the target was not started
};

// What the whole run did, beside its targets.
struct FleetFacts {
  std::chrono::system_clock::time_point Started;
  std::chrono::milliseconds Duration{0};
  int ExitStatus = 0;
  std::optional<std::string> Error;  // why the sources could not be gathered: no target was started
};

nlohmann::ordered_json BuildFleetReport(const std::vector<FleetEntry>& entries, const FleetFacts& facts,
                                        std::string_view version);

}  // namespace docferry::app
