// What a pull does with one document the server gave: compare it with the tree's file, and
// write it (in place, keeping the file's form, or as a new file where a scan names it back as
// the same document), keep the file when it holds local work, or say why it cannot be written.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/documents.h"
#include "pull/local_work.h"
#include "pull/placement.h"
#include "pull/pull_choice.h"
#include "scanner/file_item.h"

namespace docferry::pull {

// Everything the decision reads; built once, then shared read-only by the pool's workers.
struct PullContext {
  std::string Root;  // the folder (-dir)
  const std::vector<scanner::FileItem>* Files = nullptr;
  std::map<std::string, std::vector<size_t>, std::less<>> FilesByName;  // the tree's files of each document
  TreeLayout Layout;
  pull::LocalWork LocalWork;
  std::map<std::string, CaseClash, std::less<>> CaseClashes;  // names refused for their letter case
  scanner::SourceEncoding Encoding = scanner::SourceEncoding::Utf8;
  bool Overwrite = false;  // -pull-overwrite
  bool PlanOnly = false;   // -plan: decide, write nothing
  bool Diff = false;       // with planOnly: make the diff local -> server of each file that would change
  bool DiffColour = false;
  unsigned NewFileMode = 0644;
  std::function<std::string(std::string_view)> Shown;  // escapes server and file text for the terminal
};

PullContext MakePullContext(const std::vector<scanner::FileItem>& files);

enum class PullKind { Updated, New, Unchanged, Kept, NotWritten, NotRead };

struct PulledDocument {
  PullKind Kind = PullKind::NotRead;
  std::string Path;  // relative to the folder; empty when none could be chosen
  std::string Why;   // for Kept, NotWritten and NotRead
  std::string Diff;  // with PullContext::diff, for Updated and New
};

PulledDocument PullOne(const PullContext& context, const atelier::ServerDocument& item);

// PullOne for a document the server holds as bytes ("enc":true), for kinds whose content is
// bytes: compared with the tree's file byte for byte, written as the bytes themselves.
PulledDocument PullBytes(const PullContext& context, const atelier::ServerDocument& item);

}  // namespace docferry::pull
