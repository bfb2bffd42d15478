// Drift: a server copy that differs from the local file and that no commit of the repository ever
// held was changed on the server, and a deploy would overwrite that change. These are the two
// ways to ask: the local repository's history (folder mode) or the GitLab project (GitLab mode).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gitlab/client.h"
#include "history/repository_history.h"
#include "scanner/encoding.h"
#include "scanner/file_item.h"
#include "util/error.h"

namespace docferry::history {

enum class DriftVerdict {
  Behind,   // some commit held the server's copy: the server is merely behind
  Drifted,  // no commit held it: it was changed on the server
  Unknown,  // there is no history to ask (the folder is in no git repository)
};

std::string_view DriftVerdictName(DriftVerdict verdict);  // "behind", "drifted", "unknown"

// One document whose server copy differs from the local file.
struct DriftQuery {
  const scanner::FileItem* Local;
  const std::vector<std::string>* ServerLines;  // the server's copy, as its lines
};

// Folder mode; `history` is null when the folder is in no repository (every verdict Unknown).
// Verdicts in the order of `queries`.
Result<std::vector<DriftVerdict>> CheckFolderDrift(RepositoryHistory* history, const std::vector<DriftQuery>& queries);

// GitLab mode: asks `project` for the blob id of each rendering of each server copy (see
// ServerCopyRenderings), one request per id on at most `workers` threads. A document is behind
// when the project holds any of them. Fails on the first request that gets no clear answer;
// `stopping` ends the asking early (then the run is being cancelled and the verdicts are moot).
Result<std::vector<DriftVerdict>> CheckGitLabDrift(const gitlab::Client& client, std::string_view project,
                                                   const std::vector<DriftQuery>& queries,
                                                   scanner::SourceEncoding encoding, int64_t workers,
                                                   const std::function<bool()>& stopping);

}  // namespace docferry::history
