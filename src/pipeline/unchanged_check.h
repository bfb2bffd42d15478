// Whether a local document is the same as the server's copy, so that an incremental run
// uploads only what differs. Every rule errs towards "changed": a document counts as
// unchanged only when its text is proven equal, up to the differences the server itself makes.
#pragma once

#include <string>
#include <vector>

#include "atelier/documents.h"
#include "scanner/file_item.h"

namespace docferry::pipeline {

struct Judgement {
  bool Unchanged = false;
  // Unchanged, but the server's compiled code is not current with it (upd false or missing):
  // an earlier run stored the source and never compiled it.
  bool NeedsCompile = false;
  std::string Why;  // for a changed document, what made it one
};

// Compares a local file with the server's item for its name; `server` is nullptr when the
// answer had no item of that name.
Judgement JudgeAgainstServerCopy(const scanner::FileItem& local, const atelier::ServerDocument* server);

// Judges each file of one batch against that batch's answer. Items are matched by name: the
// server answers in its own order and once per name, however often the name was asked.
std::vector<Judgement> JudgeBatch(const std::vector<const scanner::FileItem*>& files,
                                  const std::vector<atelier::ServerDocument>& items);

// True when the server's lines equal the lines the local file would be uploaded as, with two
// differences allowed: empty lines at the end, on either side; and, for a class whose local
// text has no Storage member at all, a Storage member that is the last member of the server's
// copy (the server adds one when it compiles a persistent class).
bool SameTextAsServer(const scanner::FileItem& local, const std::vector<std::string>& serverLines);

}  // namespace docferry::pipeline
