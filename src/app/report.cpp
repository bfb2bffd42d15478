#include "app/report.h"

#include "app/test_report.h"

#include "app/output_file.h"
#include "net/secret_mask.h"
#include "net/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "util/cancel.h"

namespace docferry::app {
namespace {

using nlohmann::ordered_json;

ordered_json textOrNull(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json compileSection(const RunRecord& record) {
  const pipeline::PipelineResult* result = record.Result;
  const bool requested = result != nullptr && result->Compile.Requested;
  ordered_json compile;
  compile["requested"] = requested;
  compile["flags"] = requested ? result->Compile.Flags : record.CompileFlags;
  compile["ok"] = requested ? ordered_json(result->Compile.Ok) : ordered_json(nullptr);
  compile["errors"] = ordered_json::array();
  compile["console"] = ordered_json::array();
  if (requested) {
    for (const nlohmann::json& error : result->Compile.Errors) {
      compile["errors"].push_back(ordered_json::parse(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    for (const std::string& line : result->Compile.Console) compile["console"].push_back(line);
  }
  compile["error"] = requested && result->Compile.Failure ? ordered_json(result->Compile.Failure->message())
                                                       : ordered_json(nullptr);
  compile["ms"] = requested ? result->Compile.Millis : 0;
  return compile;
}

}  // namespace

std::string FormatUtcTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

namespace {

// The report's "mode": a run with a named source is a plan, a pull, or a folder or GitLab run.
std::string_view reportedMode(const RunRecord& record) {
  if (record.plan()) return "plan";
  if (record.mode() == pipeline::RunMode::Pull && record.sourceKind() == pipeline::SourceKind::Folder) return "pull";
  return record.sourceKind() == pipeline::SourceKind::Folder ? "folder" : "gitlab";
}

}  // namespace

ordered_json BuildReport(const RunRecord& record, std::string_view version) {
  ordered_json report;
  report["version"] = version;
  report["started"] = FormatUtcTimestamp(record.Started);
  report["duration_ms"] = record.Duration.count();
  // A plan is its own kind of run: it reads the server and changes nothing. `source` still
  // tells where the files came from.
  const bool named = record.sourceKind() != pipeline::SourceKind::None;
  report["mode"] = named ? ordered_json(reportedMode(record)) : ordered_json(nullptr);
  const Settings& request = *record.Request;
  const bool folder = record.sourceKind() == pipeline::SourceKind::Folder;
  report["source"] = named ? ordered_json(folder ? request.Directory : request.GitlabProject) : ordered_json(nullptr);
  if (named && !folder) {
    report["gitlab"] = {
        {"url", net::Redacted(request.GitlabURL)}, {"ref", request.GitlabRef}, {"path", request.GitlabPath}};
  }
  report["endpoint"] = net::Redacted(request.Endpoint);
  report["namespace"] = record.Ns;
  report["dry_run"] = record.mode() == pipeline::RunMode::DryRun;
  report["plan"] = record.plan();
  const bool answered = record.Result != nullptr && record.Result->ServerVersion;
  report["server_version"] = answered ? ordered_json(*record.Result->ServerVersion) : ordered_json(nullptr);

  const std::vector<pipeline::DocumentRecord> documents = DocumentsOf(record.Result);
  ordered_json list = ordered_json::array();
  for (const pipeline::DocumentRecord& document : documents) {
    // A document of the namespace that the tree does not have (a prune's) has no file.
    list.push_back({{"file", document.RelPath.empty() ? ordered_json(nullptr) : ordered_json(document.RelPath)},
                    {"document", document.DocName},
                    {"outcome", OutcomeName(document.Outcome)},
                    {"error", textOrNull(document.Error)},
                    {"ms", document.Millis}});
    // A drifted copy that -drift warn overwrote keeps the outcome of its upload, and says so.
    if (document.Drifted) list.back()["drifted"] = true;
  }
  report["documents"] = std::move(list);
  report["compile"] = compileSection(record);
  const OutcomeCounts counts = CountOutcomes(documents);
  report["counts"] = {{"uploaded", counts.Uploaded},
                      {"unchanged", counts.Unchanged},
                      {"failed", counts.Failed},
                      {"skipped", counts.Skipped},
                      {"deleted", counts.Deleted},
                      {"refused", counts.Refused}};
  if (record.mode() == pipeline::RunMode::Pull && record.sourceKind() == pipeline::SourceKind::Folder) {
    report["counts"]["pulled"] = counts.Pulled;
    report["counts"]["kept"] = counts.Kept;
  }
  if (counts.Drifted > 0) report["counts"]["drifted"] = counts.Drifted;
  if (record.plan()) {
    report["counts"]["new"] = counts.Added;
    report["counts"]["changed"] = counts.Changed;
    report["counts"]["delete"] = counts.ToDelete;
  }
  // Files of other kinds the gathering passed over, by extension; only when there were some.
  if (record.Result != nullptr && !record.Result->PassedOver.empty()) report["passed_over"] = record.Result->PassedOver;
  if (!request.TestPatterns.empty()) {
    const pipeline::PipelineResult* result = record.Result;
    report["tests"] = BuildTestsReport({.Patterns = request.TestPatterns,
                                        .Classes = result ? result->Tests.Classes : std::vector<std::string>{},
                                        .Outcome = result ? result->Tests.Outcome.get() : nullptr,
                                        .NotRunBecause = result ? result->Tests.NotRunBecause : std::string()});
  }
  report["cancelled"] = record.Cancelled;
  report["error"] = textOrNull(record.Error);
  report["exit_status"] = record.ExitStatus;
  if (record.Watch) {
    report["watch"] = {
        {"cycles", record.Watch->Cycles}, {"uploads", record.Watch->Uploads}, {"failures", record.Watch->Failures}};
  }
  return report;
}

Result<void> CheckReportPath(const std::string& path) { return CheckOutputPath(path, "report"); }

Result<void> WriteReport(const std::string& path, const ordered_json& report,
                         const std::vector<std::string>& secrets) {
  // A second Ctrl-C must not end the process between the temporary file and its rename.
  ReportWriting writing;
  // Names that are not UTF-8 (file names, server texts) are written with U+FFFD rather than failing.
  std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // A secret with a quote or a backslash stands in the text in its escaped form.
  std::vector<std::string> shownForms = secrets;
  for (const std::string& secret : secrets) {
    const std::string quoted = ordered_json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    shownForms.push_back(quoted.substr(1, quoted.size() - 2));
  }
  net::MaskSecrets(text, shownForms);
  return WriteFileAtomically(path, text, "report");
}

}  // namespace docferry::app
