// A work tree's record of its own deploys (history/deploy_record.h) as a run uses it: read for
// the drift check, so that a server copy this work tree uploaded is not taken for a change made
// on the server, and written after the uploads with what reached the server. The record is a
// help, never a condition: when it cannot be read or written, a -v line says so and the run goes
// on as without it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "history/deploy_record.h"
#include "pipeline/pipeline.h"
#include "ui/printer.h"

namespace docferry::pipeline {

class OwnDeploys {
 public:
  // The record of the work tree holding the folder; empty outside a git work tree.
  static OwnDeploys Read(const PipelineConfig& config, ui::Printer& printer);
  // True when the server's copy of `docName` is what this work tree last deployed to the run's
  // server and namespace.
  bool Deployed(const std::string& docName, const std::vector<std::string>& serverLines) const;

 private:
  std::optional<history::DeployRecord> record_;
  std::string endpoint_;
  std::string namespace_;
};

// Whether this run's uploads are to be remembered: the folder is in a git work tree.
bool RemembersOwnDeploys(const PipelineConfig& config);

// Adds the text documents this run uploaded to the work tree's record. `textIds` holds, by
// document, the id the upload workers worked out (history::UploadedTextId) beside the uploads;
// one that is empty is worked out here.
void RememberOwnDeploys(const PipelineConfig& config, const PipelineResult& result,
                        const std::vector<std::string>& textIds, ui::Printer& printer);

}  // namespace docferry::pipeline
