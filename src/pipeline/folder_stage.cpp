// Gathering from a local folder: the walk, with its progress and, for -v, what it passed over.
#include <fmt/format.h>

#include "pipeline/stages.h"
#include "scanner/scan.h"

namespace docferry::pipeline {

// The callbacks refer to the printer, its progress and `notes`, and the options point to the
// excludes in `config`, so all of these have to outlive the scan.
Result<std::vector<scanner::FileItem>> GatherFromFolder(const PipelineConfig& config, ui::Printer& printer,
                                                        GatherNotes* notes) {
  ui::Progress& progress = printer.progress();
  progress.Phase("scanning");
  scanner::ScanOptions options;
  options.Encoding = config.Encoding;
  options.OnFound = [&progress] { progress.Advance(); };
  options.ReadOutsideLinks = config.AllowOutsideLinks;
  options.Exclude = &config.Exclude;
  // Without notes these two callbacks stay unset, and nothing is recorded about excluded or
  // passed-over files.
  if (notes != nullptr) {
    options.OnExcluded = [notes](const std::string& glob) { notes->UsedExcludes.insert(glob); };
    options.OnPassedOver = [notes](const std::string& relPath) { notes->PassOver(relPath); };
  }
  if (config.Verbose) {
    // Goes to standard error, which keeps these lines out of the run's normal output.
    options.OnSkipped = [&printer](const std::string& relPath, std::string_view why) {
      printer.Err(fmt::format("⏭️  Skipped {}: {}\n", printer.ForErr(relPath), why));
    };
  }
  return scanner::ScanLocalDirectory(config.Directory, options);
}

}  // namespace docferry::pipeline
