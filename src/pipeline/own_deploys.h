// A work tree's record of its own deploys (history/deploy_record.h) as a run uses it: read for
// the drift check, so that a server copy this work tree uploaded is not taken for a change made
// on the server, and written after the uploads with what reached the server. The record is a
// help, never a condition: when it cannot be read or written, a -v line says so and the run goes
// on as without it.
#pragma once

#include <atomic>
#include <future>
#include <memory>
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

// The record as a deploy adds its uploads to it: read beside the uploads, so that a large record
// costs the run no wait of its own, and written once they are done.
class DeployMemory {
 public:
  // Starts finding and reading the record beside what the run does next; nothing when the source
  // is not a folder.
  static std::optional<DeployMemory> Open(const PipelineConfig& config);

  // True once the folder is known to be in a git work tree: from then on the upload workers work
  // out the id of each text they upload.
  bool Remembering() const;

  // Adds the text documents this run uploaded and writes the record. `textIds` holds, by
  // document, the id the upload workers worked out (history::UploadedTextId) beside the uploads;
  // one that is empty is worked out here.
  void Remember(const PipelineConfig& config, const PipelineResult& result, const std::vector<std::string>& textIds,
                ui::Printer& printer);

 private:
  // The record as read, where, and which version of its file that was; no path when the folder
  // is in no git work tree.
  struct Snapshot {
    std::optional<std::string> Path;
    history::DeployRecord Record;
    std::optional<history::RecordStamp> Stamp;
  };
  static Snapshot read(const std::string& path, const std::string& endpoint, const std::string& ns);

  std::string endpoint_;   // the run's server and namespace as the record names them
  std::string namespace_;
  std::shared_ptr<std::atomic<bool>> remembering_;
  std::future<Snapshot> reading_;
};

}  // namespace docferry::pipeline
