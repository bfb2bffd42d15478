#include "app/fleet_report.h"

#include "app/report.h"

namespace docferry::app {

nlohmann::ordered_json BuildFleetReport(const std::vector<FleetEntry>& entries, const FleetFacts& facts,
                                        std::string_view version) {
  using nlohmann::ordered_json;
  ordered_json report;
  report["version"] = version;
  report["started"] = FormatUtcTimestamp(facts.started);
  report["duration_ms"] = facts.duration.count();
  ordered_json targets = ordered_json::array();
  for (const FleetEntry& entry : entries) {
    targets.push_back({{"name", entry.target},
                       {"endpoint", entry.endpoint},
                       {"namespace", entry.ns},
                       {"outcome", entry.outcome},
                       {"report", entry.record != nullptr ? BuildReport(*entry.record, version) : ordered_json(nullptr)}});
  }
  report["targets"] = std::move(targets);
  if (facts.error) report["error"] = *facts.error;
  report["exit_status"] = facts.exitStatus;
  return report;
}

}  // namespace docferry::app
