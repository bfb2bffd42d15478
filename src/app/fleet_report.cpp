/*
 * Gathers the outcome of each target into one JSON object, in the order of the entries, and reuses
 * the single-run report for those that started. Keys keep the order in which they are assigned
 * here.
 */
#include "app/fleet_report.h"

#include "app/report.h"

namespace docferry::app {

nlohmann::ordered_json BuildFleetReport(const std::vector<FleetEntry>& entries, const FleetFacts& facts,
                                        std::string_view version) {
  using nlohmann::ordered_json;
  ordered_json report;
  report["version"] = version;
  report["started"] = FormatUtcTimestamp(facts.Started);
  report["duration_ms"] = facts.Duration.count();
  // Created as an array so that a run without entries writes [] rather than null.
  ordered_json targets = ordered_json::array();
  for (const FleetEntry& entry : entries) {
    targets.push_back({{"name", entry.Target},
                       {"endpoint", entry.Endpoint},
                       {"namespace", entry.Ns},
                       {"outcome", entry.Outcome},
                       {"report", entry.Record != nullptr ? BuildReport(*entry.Record, version) : ordered_json(nullptr)}});
  }
  report["targets"] = std::move(targets);
  // The key is left out when there is no error, not written as null.
  if (facts.Error) report["error"] = *facts.Error;
  report["exit_status"] = facts.ExitStatus;
  return report;
}

}  // namespace docferry::app
