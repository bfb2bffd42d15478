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
  if (preflight.Problems == 0) return {};
  printer.Err(printer.ForErrLines(preflight.Text));
  for (size_t i = 0; i < preflight.FileProblems.size(); ++i) {
    if (!preflight.FileProblems[i]) continue;
    result.Documents[i].Outcome = DocumentOutcome::Refused;
    result.Documents[i].Error = std::move(preflight.FileProblems[i]);
  }
  return std::unexpected(
      RunEnd{Error(fmt::format("the checks before upload found {} problem(s); nothing was sent to the server",
                               preflight.Problems),
                 ErrorSource::LocalFiles, ErrorKind::Refused)});
}

}  // namespace docferry::pipeline
