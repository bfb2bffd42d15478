/*
 * Keeps a copy of each file a run uploaded and later compares the server's lines with it. A run's
 * result has to be remembered before the next drift check asks.
 */
#include "pipeline/delivered_copies.h"

#include "compare/unchanged_check.h"
#include "pipeline/pipeline.h"

namespace docferry::pipeline {

void DeliveredCopies::RememberUploads(const PipelineResult& result) {
  std::unordered_map<std::string, const scanner::FileItem*> byName;
  for (const scanner::FileItem& item : result.ScannedFiles) byName[item.DocName] = &item;
  for (const DocumentRecord& record : result.Documents) {
    // A document that failed or was unchanged keeps the copy from its earlier upload.
    if (record.Outcome != DocumentOutcome::Uploaded) continue;
    auto file = byName.find(record.DocName);
    if (file != byName.end()) lastUpload_.insert_or_assign(record.DocName, *file->second);
  }
}

bool DeliveredCopies::IsOwnUpload(const std::string& docName, const std::vector<std::string>& serverLines) const {
  auto uploaded = lastUpload_.find(docName);
  // A name never uploaded gives false before the iterator is dereferenced.
  return uploaded != lastUpload_.end() && compare::SameTextAsServer(uploaded->second, serverLines);
}

}  // namespace docferry::pipeline
