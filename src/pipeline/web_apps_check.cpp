// The check at connect for -web-app: a file meant for an application the namespace does not
// have would be refused on upload, one file at a time; one line before any upload says it
// plainly instead.
#include <fmt/format.h>

#include <algorithm>

#include "atelier/web_applications.h"
#include "pipeline/stages.h"
#include "util/text_case.h"

namespace docferry::pipeline {

StageStep CheckWebApplications(const PipelineConfig& config, ui::Printer& printer) {
  if (config.WebApps.empty()) return {};
  auto listed = atelier::ListWebApplications(*config.AtelierClient, config.Namespace);
  if (!listed) {
    // An older server has no such route; the uploads then tell about each file.
    printer.Err(fmt::format("⚠️  The server did not say which web applications namespace '{}' has ({}); the web files "
                            "are deployed without that check.\n",
                            config.Namespace, printer.ForErr(listed.error().message())));
    return {};
  }
  std::vector<std::string> known;
  for (const std::string& path : *listed) known.push_back(ToLowerText(path));
  for (const kinds::WebApp& app : config.WebApps) {
    if (std::find(known.begin(), known.end(), ToLowerText(app.Path)) != known.end()) continue;
    std::string names;
    for (const std::string& path : *listed) names += (names.empty() ? "" : ", ") + path;
    return std::unexpected(RunEnd(Error(fmt::format(
        "web application {} does not exist in namespace '{}', whose web applications are: {}; create it on the "
        "server, or correct -web-app",
        app.Path, config.Namespace, names.empty() ? "none" : names))));
  }
  return {};
}

}  // namespace docferry::pipeline
