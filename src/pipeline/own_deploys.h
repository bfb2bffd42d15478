// A work tree's record of its own deploys (history/deploy_record.h) as a run uses it: read for
// the drift check, so that a server copy this work tree uploaded is not taken for a change made
// on the server, and written after the uploads with what reached the server. The record is a
// help, never a condition: when it cannot be read or written, a -v line says so and the run goes
// on as without it.
#pragma once

#include <future>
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
  // Starts, beside the uploads of `files` at `toUpload`, finding the record, reading it and
  // working out the id of each text to upload; nothing when the source is not a folder. `files`
  // must outlive the memory.
  static std::optional<DeployMemory> Open(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                                          std::vector<size_t> toUpload);

  // Adds the text documents this run uploaded and writes the record.
  void Remember(const PipelineConfig& config, const PipelineResult& result, ui::Printer& printer);

 private:
  // The record as read, where, and which version of its file that was; no path when the folder
  // is in no git work tree. TextIds holds, by document, the id of each text to upload.
  struct Snapshot {
    std::optional<std::string> Path;
    history::DeployRecord Record;
    std::optional<history::RecordStamp> Stamp;
    std::vector<std::string> TextIds;
  };
  static Snapshot read(const std::string& path, const std::string& endpoint, const std::string& ns);

  std::string endpoint_;  // the run's server and namespace as the record names them
  std::string namespace_;
  std::future<Snapshot> reading_;
};

}  // namespace docferry::pipeline
