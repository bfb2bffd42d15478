// Which web applications a namespace has: GET /v1/%SYS/cspapps/{ns}. A run that deploys web
// files asks before any upload, so that a file meant for an application the namespace lacks is
// told at once rather than refused one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "atelier/client.h"
#include "util/error.h"

namespace docferry::atelier {

// The paths of the namespace's web applications ("/csp/user", ...), from result.content as an
// array of paths or of {"name": path} objects. Errors: those of the request routine (a server
// without the route answers 404), or an answer of another shape.
Result<std::vector<std::string>> ListWebApplications(const Client& client, std::string_view ns);

}  // namespace docferry::atelier
