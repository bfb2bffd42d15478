/*
 * Turns server copies that differ from their local files into verdicts, one per query and in the
 * queries' order. Folder mode asks the local history about one document after another. GitLab mode
 * first lists the blob ids of every rendering, then has a pool ask for them and folds the answers
 * back into one verdict per document. In both, one failed question fails the whole check.
 */
#include "history/drift_check.h"

#include <optional>

#include "history/blob_id.h"
#include "history/server_copy_renderings.h"
#include "util/worker_pool.h"

namespace docferry::history {

std::string_view DriftVerdictName(DriftVerdict verdict) {
  switch (verdict) {
    case DriftVerdict::Behind: return "behind";
    case DriftVerdict::Drifted: return "drifted";
    case DriftVerdict::Unknown: return "unknown";
  }
  return "";
}

Result<std::vector<DriftVerdict>> CheckFolderDrift(RepositoryHistory* history, const std::vector<DriftQuery>& queries) {
  std::vector<DriftVerdict> verdicts;
  verdicts.reserve(queries.size());
  for (const DriftQuery& query : queries) {
    if (history == nullptr) {
      verdicts.push_back(DriftVerdict::Unknown);
      continue;
    }
    Result<bool> held = history->HeldServerCopy(*query.Local, *query.ServerLines);
    if (!held) return Fail(query.Local->DocName, std::move(held.error()));
    verdicts.push_back(*held ? DriftVerdict::Behind : DriftVerdict::Drifted);
  }
  return verdicts;
}

Result<std::vector<DriftVerdict>> CheckGitLabDrift(const gitlab::Client& client, std::string_view project,
                                                   const std::vector<DriftQuery>& queries,
                                                   scanner::SourceEncoding encoding, int64_t workers,
                                                   const std::function<bool()>& stopping) {
  // One question to the project; Query leads back to the document, since one may have several
  // renderings. Two queries with 2 and 1 renderings give asks with Query 0, 0, 1.
  struct Ask {
    size_t Query;
    std::string BlobId;
  };
  std::vector<Ask> asks;
  for (size_t i = 0; i < queries.size(); ++i) {
    for (const std::string& rendering : ServerCopyRenderings(*queries[i].Local, *queries[i].ServerLines, encoding))
      asks.push_back({i, GitBlobId(rendering)});
  }
  std::function<Result<bool>(size_t)> ask = [&](size_t i) { return client.HasBlob(project, asks[i].BlobId); };
  auto answers = RunBounded<Result<bool>>(asks.size(), PoolSize(workers, asks.size()), ask, stopping);
  if (!answers) return std::unexpected(answers.error());

  // A document stays Drifted until one of its renderings is found; a "no" changes nothing, so
  // answers may come in any order.
  std::vector<DriftVerdict> verdicts(queries.size(), DriftVerdict::Drifted);
  std::optional<Error> failure;
  // Starts past the last index, so the first failure met is taken. With 7 asks failing at 5, 2,
  // then 4, the error kept is that of 2.
  size_t failedAt = asks.size();
  for (Finished<Result<bool>>& answer : *answers) {
    const Ask& asked = asks[answer.Index];
    if (!answer.Value) {
      // The first failure in the order asked, so the same fault reads the same on every run.
      if (answer.Index < failedAt) {
        failedAt = answer.Index;
        failure = Error::Wrap(queries[asked.Query].Local->DocName, std::move(answer.Value.error()));
      }
    } else if (*answer.Value) {
      verdicts[asked.Query] = DriftVerdict::Behind;
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return verdicts;
}

}  // namespace docferry::history
