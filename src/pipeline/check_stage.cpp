// The check stage: takes the listed files and their records, runs the checks made before any
// server is contacted, and gives either the go-ahead or the end of the run, with each problem
// recorded on its file's document.
#include <fmt/format.h>

#include "pipeline/preflight.h"
#include "pipeline/stages.h"

namespace docferry::pipeline {

StageStep CheckSources(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer) {
  PreflightReport preflight = CheckBeforeUpload(result.ScannedFiles, config.Encoding, config.Source() != SourceKind::Folder,
                                                config.AllowOutsideLinks);
  if (preflight.problems == 0) return {};
  printer.Err(printer.ForErrLines(preflight.text));
  for (size_t i = 0; i < preflight.fileProblems.size(); ++i) {
    if (!preflight.fileProblems[i]) continue;
    result.Documents[i].Outcome = DocumentOutcome::Refused;
    result.Documents[i].Error = std::move(preflight.fileProblems[i]);
  }
  return std::unexpected(
      RunEnd{Error(fmt::format("the checks before upload found {} problem(s); nothing was sent to the server",
                               preflight.problems),
                 ErrorSource::LocalFiles, ErrorKind::Refused)});
}

}  // namespace docferry::pipeline
