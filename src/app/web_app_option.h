// -web-app APP[=FOLDER]: the web applications a run deploys, each with the folder of the tree
// that holds its files (by default the application's path without its leading "/").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kinds/web_apps.h"

namespace docferry::app {

// Parses every -web-app occurrence (each a comma-separated list) into `apps`; `treePrefix` is
// put before each folder (the GitLab path, whose files are named from the repository's top).
// The option error of the first bad value, if any.
std::optional<std::string> ParseWebApps(const std::vector<std::string>& occurrences, std::string_view treePrefix,
                                        std::vector<kinds::WebApp>& apps);

}  // namespace docferry::app
