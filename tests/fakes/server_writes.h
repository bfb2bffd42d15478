// The requests of a run that change something on a fake IRIS server: uploads, deletions and
// compiles, in the order they arrived. Reads (GETs, and the POST that reads documents) are left
// out, so a test can say "this run wrote nothing" or list exactly what it wrote.
#pragma once

#include <string>
#include <vector>

#include "fakes/fake_iris.h"

namespace docferry::fakes {

// From the `from`th request on, each as "METHOD path", or "METHOD path?query" with `withQuery`.
inline std::vector<std::string> WritesSince(const FakeIris& server, size_t from, bool withQuery = false) {
  std::vector<std::string> writes;
  std::vector<RecordedRequest> requests = server.Requests();
  for (size_t i = from; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    bool read = r.method == "GET" || (r.method == "POST" && r.path.ends_with("/docs"));
    if (!read) writes.push_back(r.method + " " + (withQuery ? r.target : r.path));
  }
  return writes;
}

}  // namespace docferry::fakes
