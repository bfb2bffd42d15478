#include "app/report.h"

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
  const pipeline::PipelineResult* result = record.result;
  const bool requested = result != nullptr && result->Compile.Requested;
  ordered_json compile;
  compile["requested"] = requested;
  compile["flags"] = requested ? result->Compile.Flags : record.compileFlags;
  compile["ok"] = requested ? ordered_json(result->Compile.Ok) : ordered_json(nullptr);
  compile["errors"] = ordered_json::array();
  compile["console"] = ordered_json::array();
  if (requested) {
    for (const nlohmann::json& error : result->Compile.Errors) {
      compile["errors"].push_back(ordered_json::parse(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    for (const std::string& line : result->CompileConsole) compile["console"].push_back(line);
  }
  compile["error"] = requested && result->CompileError ? ordered_json(result->CompileError->message())
                                                       : ordered_json(nullptr);
  compile["ms"] = requested ? result->Compile.Millis : 0;
  return compile;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string systemMessage(int error) { return std::strerror(error); }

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

ordered_json BuildReport(const RunRecord& record, std::string_view version) {
  ordered_json report;
  report["version"] = version;
  report["started"] = FormatUtcTimestamp(record.started);
  report["duration_ms"] = record.duration.count();
  report["mode"] = record.mode.empty() ? ordered_json(nullptr) : ordered_json(record.mode);
  report["source"] = record.mode.empty() ? ordered_json(nullptr) : ordered_json(record.source);
  if (record.mode == "gitlab") {
    report["gitlab"] = {{"url", record.gitlabURL}, {"ref", record.gitlabRef}, {"path", record.gitlabPath}};
  }
  report["endpoint"] = record.endpoint;
  report["namespace"] = record.ns;
  report["dry_run"] = record.dryRun;

  const std::vector<pipeline::DocumentRecord> documents = DocumentsOf(record.result);
  ordered_json list = ordered_json::array();
  for (const pipeline::DocumentRecord& document : documents) {
    list.push_back({{"file", document.File},
                    {"document", document.Document},
                    {"outcome", OutcomeName(document.Outcome)},
                    {"error", textOrNull(document.Error)},
                    {"ms", document.Millis}});
  }
  report["documents"] = std::move(list);
  report["compile"] = compileSection(record);
  const OutcomeCounts counts = CountOutcomes(documents);
  report["counts"] = {{"uploaded", counts.uploaded},
                      {"unchanged", counts.unchanged},
                      {"failed", counts.failed},
                      {"skipped", counts.skipped}};
  report["cancelled"] = record.cancelled;
  report["error"] = textOrNull(record.error);
  report["exit_status"] = record.exitStatus;
  return report;
}

Result<void> CheckReportPath(const std::string& path) {
  if (path.empty()) return Fail("the report needs a file name");
  const std::string folder = folderOf(path);
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    return Fail(fmt::format("cannot write the report to {}: folder {}: {}", path, folder, systemMessage(errno)));
  }
  if (!S_ISDIR(status.st_mode)) return Fail(fmt::format("cannot write the report to {}: {} is not a folder", path, folder));
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("cannot write the report to {}: folder {}: {}", path, folder, systemMessage(errno)));
  }
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return Fail(fmt::format("cannot write the report to {}: it is a folder; name a file", path));
  }
  return {};
}

Result<void> WriteReport(const std::string& path, const ordered_json& report) {
  // A second Ctrl-C must not end the process between the temporary file and its rename.
  ReportWriting writing;
  // Names that are not UTF-8 (file names, server texts) are written with U+FFFD rather than failing.
  const std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Fail(fmt::format("cannot write the report to {}: {}", path, systemMessage(errno)));
  // mkstemp makes the file private; a report holds no secret, so it gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  auto failed = [&](int error) {
    close(fd);
    unlink(temporary.c_str());
    return Fail(fmt::format("cannot write the report to {}: {}", path, systemMessage(error)));
  };
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return failed(errno);
  if (close(fd) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return Fail(fmt::format("cannot write the report to {}: {}", path, systemMessage(error)));
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return Fail(fmt::format("cannot write the report to {}: {}", path, systemMessage(error)));
  }
  return {};
}

}  // namespace docferry::app
