// The prune as two steps of a deploy: before anything is uploaded, list the namespace's
// documents and check -prune-max (so a wrong -dir stops the run before any change); after
// every upload succeeded, delete what the tree no longer has.
#pragma once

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

// Lists the namespace's documents (docnames) and chooses what a prune of the tree `files`
// could delete.
// Fails when the listing fails.
Result<PruneTargets> ListPruneTargets(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                                      ui::Printer& printer);

// Fails when more documents would be deleted than -prune-max allows, after listing them on
// standard error.
Result<void> CheckPruneLimit(const PipelineConfig& config, const PruneTargets& targets, ui::Printer& printer);

// After the uploads. When every upload succeeded, deletes the documents of AtMost that sit in
// the namespace's own database, which the server reported for the documents uploaded
// (`uploadedDatabases`) and found unchanged, and records each outcome in the result; warns
// about documents of other databases. Otherwise says why nothing is deleted.
void PruneAfterUploads(const PipelineConfig& config, const PruneTargets& targets,
                       const std::vector<std::string>& uploadedDatabases, PipelineResult& result,
                       ui::Printer& printer);

}  // namespace docferry::pipeline
