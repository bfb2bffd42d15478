// Whether a local document is the same as the server's copy, so that an incremental run
// uploads only what differs. Every rule errs towards "changed": a document counts as
// unchanged only when its text is proven equal, up to the differences the server itself makes.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/documents.h"
#include "scanner/file_item.h"

namespace docferry::compare {

struct Judgement {
  bool Unchanged = false;
  // Unchanged, but the server's compiled code is not current with it (upd false or missing):
  // an earlier run stored the source and never compiled it.
  bool NeedsCompile = false;
  std::string Why;  // for a changed document, what made it one
  bool Absent = false;  // changed because the server does not have the document at all
  std::string ServerTs;  // what the server's item said of its copy: when it was saved
  std::string ServerDb;  // and which database holds it
  // The server's copy of a changed document, kept only when asked (the drift check needs it)
  // and when the server gave it as text lines, or as base64 pieces for a binary file (KeptServerText).
  std::vector<std::string> ServerLines;
  bool KeptServerText = false;
};

// Compares a local file with the server's item for its name; `server` is nullptr when the
// answer had no item of that name.
Judgement JudgeAgainstServerCopy(const scanner::FileItem& local, const atelier::ServerDocument* server);

// Judges the files of one batch as the items of the server's answer arrive, each item compared
// and let go at once. Items are matched by name: the server answers in its own order and once
// per name, however often the name was asked; a name answered twice proves nothing.
class BatchJudge {
 public:
  // `keepDiffering`: a changed document's server lines are kept in its judgement.
  explicit BatchJudge(std::vector<const scanner::FileItem*> files, bool keepDiffering = false);
  void Add(const atelier::ServerDocument& item);
  void Restart();  // the answer is being read again from its start
  // One judgement per file, in the batch's order; a file no item named is changed.
  std::vector<Judgement> Finish();

 private:
  std::vector<const scanner::FileItem*> files_;
  std::multimap<std::string_view, size_t> byName_;  // file indices by document name
  std::set<std::string, std::less<>> answered_;     // names an item has come for
  std::vector<std::optional<Judgement>> judged_;
  bool keepDiffering_ = false;
};

// The same for a whole answer at once.
std::vector<Judgement> JudgeBatch(const std::vector<const scanner::FileItem*>& files,
                                  const std::vector<atelier::ServerDocument>& items);

// True when the server's lines equal the lines the local file would be uploaded as, with two
// differences allowed: empty lines at the end, on either side; and, for a class whose local
// text has no Storage member at all, a Storage member that is the last member of the server's
// copy (the server adds one when it compiles a persistent class).
bool SameTextAsServer(const scanner::FileItem& local, const std::vector<std::string>& serverLines);

// A Storage member that is the last member of a class's copy, among its first `end` lines, as
// the server adds one when it compiles a persistent class: without the lines [keep, resume) the
// copy reads as it did before the compile.
struct StorageSpan {
  size_t Keep = 0;
  size_t Resume = 0;
};
std::optional<StorageSpan> TrailingStorageMember(const std::vector<std::string>& lines, size_t end);

}  // namespace docferry::compare
