// The drift check on the repository bench/drift_gen.py makes: the time to read the history and
// judge every differing document, against the 1 s it may add to a plan, and whether it found
// exactly the documents that were changed on the server.
//
//   drift_bench GEN_OUT        (the folder drift_gen.py wrote)
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "history/drift_check.h"
#include "history/repository_history.h"
#include "scanner/file_item.h"
#include "scanner/lines.h"

namespace {

using namespace docferry;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: drift_bench GEN_OUT\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::string repo = out + "/repo";
  constexpr double kBudgetSeconds = 1.0;

  // What the plan stage has in hand before it asks: the local files and the server's copies.
  struct Document {
    scanner::FileItem local;
    std::vector<std::string> serverLines;
    bool expectDrifted;
  };
  std::vector<Document> documents;
  std::istringstream listing(readFile(out + "/server.tsv"));
  for (std::string row; std::getline(listing, row);) {
    std::istringstream fields(row);
    std::string name, path, verdict;
    std::getline(fields, name, '\t');
    std::getline(fields, path, '\t');
    std::getline(fields, verdict, '\t');
    documents.push_back({scanner::MakeFileItem(path, readFile(repo + "/" + path)),
                         scanner::ToLines(readFile(out + "/server/" + name)), verdict == "drifted"});
  }
  std::vector<history::DriftQuery> queries;
  for (const Document& document : documents) queries.push_back({&document.local, &document.serverLines});

  // Processor time too: on a machine shared with other work the wall time says more about the
  // neighbours than about the check.
  const std::clock_t cpuStart = std::clock();
  const auto start = std::chrono::steady_clock::now();
  auto opened = history::RepositoryHistory::Open(repo, scanner::SourceEncoding::Utf8);
  if (!opened || !*opened) {
    fmt::print(stderr, "cannot read the history of {}: {}\n", repo, opened ? "not a repository" : opened.error().message());
    return 1;
  }
  const double readSeconds = secondsSince(start);
  const auto checkStart = std::chrono::steady_clock::now();
  auto verdicts = history::CheckFolderDrift(opened->get(), queries);
  const double checkSeconds = secondsSince(checkStart);
  const double totalSeconds = secondsSince(start);
  const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  if (!verdicts) {
    fmt::print(stderr, "drift check failed: {}\n", verdicts.error().message());
    return 1;
  }

  size_t expected = 0, found = 0, wrong = 0;
  for (size_t i = 0; i < documents.size(); ++i) {
    const bool drifted = (*verdicts)[i] == history::DriftVerdict::Drifted;
    expected += documents[i].expectDrifted;
    found += drifted;
    if (drifted != documents[i].expectDrifted) {
      ++wrong;
      fmt::print("  wrong verdict for {}: {}\n", documents[i].local.DocName, history::DriftVerdictName((*verdicts)[i]));
    }
  }
  fmt::print("history: {} commits, {} source file versions, read in {:.3f} s\n", (*opened)->CommitCount(),
             (*opened)->SourceBlobCount(), readSeconds);
  fmt::print("check of {} differing documents: {:.3f} s\n", documents.size(), checkSeconds);
  fmt::print("drift check in all: {:.3f} s = {:.2f} x the {:.0f} s budget\n", totalSeconds, totalSeconds / kBudgetSeconds,
             kBudgetSeconds);
  fmt::print("processor time of the check: {:.3f} s = {:.2f} x the budget\n", cpuSeconds, cpuSeconds / kBudgetSeconds);
  fmt::print("drifted: found {}, expected {}, wrong verdicts {}\n", found, expected, wrong);
  const bool ok = wrong == 0 && totalSeconds <= kBudgetSeconds;
  fmt::print("{}\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
