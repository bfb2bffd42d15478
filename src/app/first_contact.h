// What a new user needs at the first contact with a server: a URL that cannot work is named
// before anything is scanned, a run that falls back on the built-in endpoint says so, and an
// answer that refuses the run (401, 404) is followed by what to check.
#pragma once

#include <optional>
#include <string>

#include "app/options.h"
#include "pipeline/pipeline.h"

namespace docferry::app {

// A -endpoint (when the run will reach the IRIS server) or -gitlab-url (when it will read a
// GitLab project) that is not an http:// or https:// URL with a host: what is wrong, and how
// the value should look.
std::optional<std::string> UrlShapeProblem(const Settings& settings);

// Said before a real run when no -endpoint, -atelier-url or DOCFERRY_ENDPOINT named the server.
std::optional<std::string> BuiltInEndpointNotice(const CommandLine& line);

// Lines to show after the run's error when the server information was refused: for 401, the
// user sent and where the password came from (never the password); for 404, the URL asked and
// what the endpoint should look like. Empty otherwise.
std::string ServerAnswerHints(const pipeline::PipelineResult* result, const CommandLine& line,
                              const EnvironmentLookup& environment, const std::string& baseURL);

}  // namespace docferry::app
