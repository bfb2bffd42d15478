// The JSON report of one invocation (-report FILE), for CI. Written whole to a temporary file
// beside FILE and renamed over it, so a reader never sees half a report; never holds a password
// or a token. The key names are a promise to scripts: see doc/ci-reports.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run_record.h"
#include "util/error.h"

namespace docferry::app {

nlohmann::ordered_json BuildReport(const RunRecord& record, std::string_view version);

// Fails when the report could not be written where asked (its folder is missing or not
// writable), so a bad path is told before the run rather than after it.
Result<void> CheckReportPath(const std::string& path);

// Every secret in `secrets` is masked in what is written.
Result<void> WriteReport(const std::string& path, const nlohmann::ordered_json& report,
                         const std::vector<std::string>& secrets);

// "2026-12-16T10:11:12.345Z"
std::string FormatUtcTimestamp(std::chrono::system_clock::time_point time);

}  // namespace docferry::app
