#include <fmt/format.h>

#include "pipeline/stages.h"
#include "pipeline/delivered_copies.h"
#include "pipeline/own_deploys.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

bool stopsOnDrift(const PipelineConfig& config) { return config.Drift == DriftPolicy::Stop; }

// Under -drift stop a missing answer is the end of the run; under warn it is said once and the
// deploy goes on as it did before drift was checked.
Result<void> cannotTell(const PipelineConfig& config, Error why, ui::Printer& printer) {
  if (stopsOnDrift(config))
    return Fail("-drift stop cannot tell server changes from older versions, so nothing was changed on the server",
                std::move(why));
  printer.Err(fmt::format("⚠️  Drift is unknown: {}\n", printer.ForErr(why.message())));
  return {};
}

// A history that lacks the branches some remote has (a single-branch clone) is said with what
// it does cover, as a shallow one is: a copy one of those branches holds may look drifted.
void noteNarrowHistory(const history::RepositoryHistory& history, Plan& plan) {
  const std::vector<std::string>& remotes = history.PartlyFetchedRemotes();
  if (remotes.empty()) return;
  constexpr size_t kRefsNamed = 6;
  const std::vector<std::string>& refs = history.RefsRead();
  std::string covered;
  for (size_t i = 0; i < refs.size() && i < kRefsNamed; ++i) covered += (i > 0 ? ", " : "") + refs[i];
  if (refs.size() > kRefsNamed) covered += fmt::format(" and {} more", refs.size() - kRefsNamed);
  if (refs.empty()) covered = "no branch";
  std::string names, fetch;
  for (const std::string& remote : remotes) {
    names += (names.empty() ? "" : ", ") + remote;
    fetch += fmt::format("{}git remote set-branches {} '*' && git fetch {}", fetch.empty() ? "" : " && ", remote,
                         remote);
  }
  plan.NarrowHistory =
      remotes.size() == 1
          ? fmt::format("The history covers only {}: remote {} fetches only some of its branches (as a single-branch "
                        "clone does), so a server copy that one of the others holds may look drifted",
                        covered, names)
          : fmt::format("The history covers only {}: remotes {} fetch only some of their branches (as a single-branch "
                        "clone does), so a server copy that one of the others holds may look drifted",
                        covered, names);
  plan.FetchEveryBranch = std::move(fetch);
}

Result<std::vector<history::DriftVerdict>> askFolder(const PipelineConfig& config,
                                                     const std::vector<history::DriftQuery>& queries, Plan& plan,
                                                     ui::Printer& printer) {
  printer.progress().Phase("reading history");
  auto opened = history::RepositoryHistory::Open(config.Directory, config.Encoding, [] { return CancelRequested(); });
  if (!opened) return Fail("reading the git repository of " + config.Directory, std::move(opened.error()));
  if (!*opened) {
    if (stopsOnDrift(config)) {
      return Fail(fmt::format("-drift stop needs the repository's history, and {} is in no git repository; nothing "
                              "was changed on the server. Run from a clone of the repository, or use -drift warn",
                              config.Directory));
    }
    return history::CheckFolderDrift(nullptr, queries);
  }
  plan.DriftChecked = true;
  plan.ShallowHistory = (*opened)->Shallow();
  noteNarrowHistory(**opened, plan);
  return history::CheckFolderDrift(opened->get(), queries);
}

}  // namespace

Result<void> CheckDrift(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                        const std::vector<std::optional<compare::Judgement>>& judged, Plan& plan, ui::Printer& printer) {
  const bool folder = config.Source() == SourceKind::Folder;
  std::vector<history::DriftQuery> queries;
  std::vector<size_t> asked;  // the file of each query
  std::optional<OwnDeploys> own;  // read at the first copy that differs
  for (size_t i = 0; i < files.size(); ++i) {
    if (!judged[i] || judged[i]->Unchanged || !judged[i]->KeptServerText) continue;
    if (config.Delivered && config.Delivered->IsOwnUpload(files[i].DocName, judged[i]->ServerLines)) continue;
    if (folder) {
      if (!own) own = OwnDeploys::Read(config, printer);
      if (own->Deployed(files[i].DocName, judged[i]->ServerLines)) continue;
    }
    queries.push_back({&files[i], &judged[i]->ServerLines});
    asked.push_back(i);
  }
  // -drift stop promises to tell, so a folder in no repository is refused even when nothing differs.
  if (queries.empty() && !(folder && stopsOnDrift(config))) return {};

  Result<std::vector<history::DriftVerdict>> verdicts;
  if (folder) {
    verdicts = askFolder(config, queries, plan, printer);
    if (CancelRequested()) {
      plan.Cancelled = true;  // a long history walk stops at a cancel, and its verdicts are moot
      return {};
    }
    if (!verdicts && !stopsOnDrift(config)) return cannotTell(config, std::move(verdicts.error()), printer);
    if (!verdicts) return std::unexpected(std::move(verdicts.error()));
  } else {
    printer.progress().Phase("asking the project");
    verdicts = history::CheckGitLabDrift(*config.GitLabClient, config.GitLabProject, queries, config.Encoding,
                                         config.Concurrency, [] { return CancelRequested(); });
    if (!verdicts) return cannotTell(config, Error::Wrap("asking the project for the server's copies", std::move(verdicts.error())), printer);
    plan.DriftChecked = true;
    if (CancelRequested()) {
      plan.Cancelled = true;  // the verdicts of the lookups not made are moot
      return {};
    }
  }
  for (size_t k = 0; k < asked.size(); ++k) {
    PlannedDocument& planned = plan.Documents[asked[k]];
    planned.Drift = (*verdicts)[k];
    if (planned.Drift == history::DriftVerdict::Drifted) planned.Action = PlannedAction::Drifted;
  }
  return {};
}

}  // namespace docferry::pipeline
