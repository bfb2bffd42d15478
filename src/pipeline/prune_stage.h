// What a prune works from: the namespace's listing and what it could delete at most. The prune's
// steps (list and check -prune-max before any change, delete after the uploads) are declared
// with the other stages in pipeline/stages.h.
#pragma once

#include <future>
#include <set>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/prune.h"

namespace docferry::pipeline {

struct PruneTargets {
  PruneScope Scope;
  std::set<std::string, std::less<>> TreeNames;       // the documents of the tree
  std::vector<atelier::NamespaceDocument> Listed;     // the namespace's documents, as listed
  PruneChoice AtMost;                                 // what the prune could delete at most
};

// The namespace's listing for a prune, on its way.
using PruneListing = std::future<Result<std::vector<atelier::NamespaceDocument>>>;

}  // namespace docferry::pipeline
