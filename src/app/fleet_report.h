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
  std::string target;
  std::string outcome;                // "ok", "partial", "failed", "cancelled", "not started"
  std::string endpoint, ns;           // the endpoint without any password
  const RunRecord* record = nullptr;  // null when the target was not started
};

// What the whole run did, beside its targets.
struct FleetFacts {
  std::chrono::system_clock::time_point started;
  std::chrono::milliseconds duration{0};
  int exitStatus = 0;
  std::optional<std::string> error;  // why the sources could not be gathered: no target was started
};

nlohmann::ordered_json BuildFleetReport(const std::vector<FleetEntry>& entries, const FleetFacts& facts,
                                        std::string_view version);

}  // namespace docferry::app
