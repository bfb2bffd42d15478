// What a new user needs at the first contact with a server: a URL that cannot work is named
// before anything is scanned (the run then fails as usual), a run that falls back on the built-in
// endpoint says so, and a failed first contact is followed by what to check.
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

// Lines to show after the run's error: what to check when the server spoke plain http to an
// https:// URL, when nothing listened at the port, when GitLab refused the token (where the
// token came from, never the token), and when the server information was refused (for 401,
// the user sent and where the password came from; for 404, the URL asked and, when the
// endpoint's own path was kept, that path). Empty when none applies.
std::string FirstContactHints(const pipeline::PipelineResult* result, const Error& runError,
                              const CommandLine& line, const EnvironmentLookup& environment,
                              const std::string& baseURL);

}  // namespace docferry::app
