// The plan of a deploy: one plain value saying, per gathered document, what the run will do with
// it and why, what the namespace's documents a prune would delete, and what it leaves alone.
// It is made once, after the connection, from the comparison -skip-unchanged does; -plan prints
// it, a deploy applies it, and the report is written from it and from what applying it did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/drift_check.h"
#include "pipeline/pipeline.h"
#include "pipeline/prune_stage.h"

namespace docferry::pipeline {

enum class PlannedAction {
  Upload,     // the copies were not compared: the document is uploaded as it is
  New,        // the server does not have it
  Changed,    // the server's copy differs from the file
  Unchanged,  // the server's copy holds the same text: nothing to upload
  Drifted,    // the server's copy differs and no commit held it: changed on the server
  NotRead,    // a cancel came before its copy was read: nothing is done with it
};

struct PlannedDocument {
  PlannedAction Action = PlannedAction::Upload;
  std::string Why;            // for a changed document, what made it one
  std::string ServerTs;       // what the server said of its copy, when it was read
  std::string ServerDb;
  bool NeedsCompile = false;  // unchanged, but the server's compiled code is not current with it
  int64_t ReadMillis = 0;     // the time the read of its copy took
  // For a copy that differs: whether some commit held it; nothing when it was not asked.
  std::optional<history::DriftVerdict> Drift;
};

struct Plan {
  std::vector<PlannedDocument> Documents;  // one per gathered file, in listing order
  bool Compared = false;   // the server's copies were read and judged
  bool Cancelled = false;  // Ctrl-C or SIGTERM came while they were read
  // The reading got no answer at all from the server: a deploy has nothing worth uploading.
  std::optional<Error> ServerGone;
  // With -prune: the namespace's listing, what a prune could delete at most (checked against
  // -prune-max by the deploy) and what it leaves alone and why.
  std::optional<PruneTargets> Prune;
  // The copies that differ were held against the repository's history; false when there is
  // none to read (a folder in no git repository): drift is unknown.
  bool DriftChecked = false;
  bool ShallowHistory = false;  // the history is a shallow clone's: old versions may be missing
  // The history lacks branches its remotes have (a single-branch clone): which refs it covers, as
  // a sentence, and the commands that fetch the rest. Empty when it has every branch.
  std::string NarrowHistory;
  std::string FetchEveryBranch;
  // Unchanged documents the server has not compiled, once each: the compile takes them too.
  std::vector<std::string> AlsoCompile;

  // The files to upload (indices into the gathered files), in listing order.
  std::vector<size_t> ToUpload() const;
  // The documents to delete; none without -prune.
  const std::vector<std::string>& ToDelete() const;
  // The files whose server copy differs or is missing.
  std::vector<size_t> Differing() const;
};

}  // namespace docferry::pipeline
