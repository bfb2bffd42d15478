// What a watch has uploaded so far, per document. A watch in a git work tree uploads saves that
// no commit holds yet; the next cycle finds that upload on the server, and without this memory
// the drift check would take the watch's own save for a change made on the server.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/file_item.h"

namespace docferry::pipeline {

struct PipelineResult;

class DeliveredCopies {
 public:
  // Remembers the file of each document the run uploaded (its last upload wins).
  void RememberUploads(const PipelineResult& result);
  // True when the server's copy of `docName` is what this watch uploaded last.
  bool IsOwnUpload(const std::string& docName, const std::vector<std::string>& serverLines) const;

 private:
  std::unordered_map<std::string, scanner::FileItem> lastUpload_;
};

}  // namespace docferry::pipeline
