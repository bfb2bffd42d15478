#include "watch/watch_loop.h"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "pipeline/delivered_copies.h"
#include "pipeline/stages.h"
#include "util/cancel.h"
#include "watch/debounce.h"
#include "watch/inotify_watcher.h"
#include "watch/prune_removed.h"
#include "watch/watch_cycle.h"

namespace docferry::watch {
namespace {

using Clock = std::chrono::steady_clock;

// "14:03:07", local time: the developer reads it against the clock on the wall.
std::string clockTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Where each document's record sits in the session's result: a session keeps one record per
// document, the latest outcome, so that retrying a large tree against a server that stays down
// for hours holds the same memory as the first failure.
struct RecordIndex {
  std::unordered_map<std::string, size_t> Position;  // document name -> its record
  std::unordered_set<std::string> Uploaded;         // names already in UploadedDocs
};

// Adds a cycle's documents and compile to the session's result, for the report.
void absorb(WatchSession& session, RecordIndex& index, CycleOutcome& cycle) {
  ++session.Totals.Cycles;
  session.Totals.Uploads += static_cast<int64_t>(cycle.Uploads);
  if (cycle.Verdict == CycleVerdict::Failed || cycle.Verdict == CycleVerdict::Blocked) ++session.Totals.Failures;
  if (!cycle.Result) return;
  pipeline::PipelineResult& all = *session.Result;
  pipeline::PipelineResult& one = *cycle.Result;
  for (pipeline::DocumentRecord& record : one.Documents) {
    auto [at, added] = index.Position.try_emplace(record.DocName, all.Documents.size());
    if (added)
      all.Documents.push_back(std::move(record));
    else
      all.Documents[at->second] = std::move(record);
  }
  for (std::string& name : one.UploadedDocs) {
    if (index.Uploaded.insert(name).second) all.UploadedDocs.push_back(std::move(name));
  }
  for (auto& [name, error] : one.FailedUploads) all.FailedUploads.insert_or_assign(name, error);
  if (one.Compile.Requested) all.Compile = std::move(one.Compile);
  // The report's tests are the latest cycle's that ran them, or said why they did not.
  if (one.Tests.Outcome || !one.Tests.NotRunBecause.empty()) all.Tests = std::move(one.Tests);
}

// The first sync: an incremental run of the whole folder. When the server could not be
// reached the folder is read again, so the watch knows the tree and keeps it all pending.
Result<CycleOutcome> firstSync(const pipeline::Pipeline& run, SourceTree& tree, ui::Printer& printer) {
  const pipeline::PipelineConfig& config = run.Config;
  pipeline::RunOutcome first = run.Run(printer);
  CycleOutcome outcome;
  if (!first.Result) {
    auto files = pipeline::GatherFromFolder(config, printer);
    if (!files) return std::unexpected(first.Error.value_or(files.error()));
    tree.Replace(std::move(*files));
    outcome.Result = std::make_unique<pipeline::PipelineResult>();
    for (const scanner::FileItem& item : tree.files()) {
      outcome.Pending.insert(item.RelPath);
      outcome.Result->Documents.push_back(pipeline::DocumentRecord{item.RelPath, item.DocName});
    }
    MarkAllFailed(*outcome.Result, first.Error ? first.Error->message() : "the first sync failed");
    outcome.Verdict = CycleVerdict::Failed;
    outcome.Summary = "server unreachable";
    printer.Err(fmt::format("❌ {}\n   {} document(s) pending: retried with the next change or in 5 s.\n",
                            printer.ForErr(first.Error ? first.Error->message() : "the first sync failed"),
                            outcome.Pending.size()));
    return outcome;
  }
  tree.Replace(first.Result->ScannedFiles);
  outcome.Result = std::move(first.Result);
  JudgeDelivery(first.Ending, first.Error, outcome);
  // A pruning run that stops before any change (-prune-max, or the listing failed) ends the
  // watch as it ends such a run: the cycles after it prune only what leaves the tree.
  const bool nothingAttempted = outcome.Uploads == 0 && outcome.Result->FailedUploads.empty() &&
                                !outcome.Result->Compile.Requested;
  if (first.Error && !config.PrunePatterns.empty() && nothingAttempted && outcome.Verdict == CycleVerdict::Failed)
    return std::unexpected(*first.Error);
  // With -test, a pattern that matches no class, or a server too old to run tests, ends the
  // watch before anything is sent, as it ends a single run: the run was refused for the reason
  // the tests could not run.
  const bool testsRefused = first.Error && !outcome.Result->Tests.NotRunBecause.empty() &&
                            first.Error->kind() == ErrorKind::Refused;
  if (testsRefused && nothingAttempted && outcome.Verdict == CycleVerdict::Failed)
    return std::unexpected(*first.Error);
  if (outcome.Verdict == CycleVerdict::Blocked) {
    printer.Err("⚠️  Nothing sent to the server: fix the problem(s) above and save; the watch goes on.\n");
  } else if (outcome.Verdict == CycleVerdict::Failed) {
    printer.Err(fmt::format("❌ {}; {} document(s) pending: retried with the next change or in 5 s.\n",
                            printer.ForErr(first.Error ? first.Error->message() : outcome.Summary),
                            outcome.Pending.size()));
  }
  return outcome;
}

// The cycle's heading, the files this burst changed and the documents the tree no longer
// gives. Documents still pending from earlier cycles are counted, not listed again: after a
// failed first sync that would be the whole tree every few seconds.
void announce(const pipeline::PipelineConfig& config, const SourceTree& tree, const std::set<std::string>& pending, const TreeUpdate& update, bool retrying,
              ui::Printer& printer) {
  std::string text = retrying ? fmt::format("\n🔁 [{}] Retrying {} pending document(s)\n", clockTime(), pending.size())
                              : fmt::format("\n🔄 [{}] Changes: {} file(s) to sync, {} document(s) gone\n", clockTime(),
                                            pending.size(), update.Gone.size());
  size_t listed = 0;
  for (const std::string& path : update.Changed) {
    const scanner::FileItem* item = tree.Find(path);
    if (item == nullptr || !pending.contains(path)) continue;
    fmt::format_to(std::back_inserter(text), "   • {}  ➔  [IRIS Doc: {}]\n", printer.ForOut(item->RelPath),
                   printer.ForOut(item->DocName));
    ++listed;
  }
  if (!retrying && pending.size() > listed)
    fmt::format_to(std::back_inserter(text), "   … and {} document(s) pending from earlier cycles\n",
                   pending.size() - listed);
  for (const GoneDocument& gone : update.Gone) {
    const char* fate = WillPrune(config, gone.DocName) ? ""
                       : config.PrunePatterns.empty()  ? ": still on the server"
                                                       : ": still on the server (outside the -prune scope)";
    fmt::format_to(std::back_inserter(text), "   ➖ Gone from the tree [{}] ({}){}\n", printer.ForOut(gone.DocName),
                   printer.ForOut(gone.RelPath), fate);
  }
  printer.Out(text);
  for (const std::string& problem : update.Unreadable)
    printer.Err(fmt::format("⚠️  Cannot read {}; the watch keeps its previous text.\n", printer.ForErr(problem)));
  printer.Flush();
}

std::string signalName() { return CancelSignal() == SIGTERM ? "SIGTERM" : "Ctrl-C"; }

// What the watch carries from one cycle to the next: the documents still to deliver, and
// whether (and when) they are tried again without a change.
struct Carried {
  std::set<std::string> Pending;
  bool RetryArmed = false;
  Clock::time_point RetryAt;
};

// Waits for the kernel's events, the end of the burst, a due retry or a cancel, and collects
// the changes that arrived into `changes`.
Result<void> waitForEvents(InotifyWatcher& watcher, pollfd (&waits)[2], const Carried& carried, ChangeSet& changes,
                           Debounce& debounce) {
  std::optional<Clock::time_point> due = debounce.Due();
  if (carried.RetryArmed) due = due ? std::min(*due, carried.RetryAt) : carried.RetryAt;
  int timeout = -1;
  if (due) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    timeout = static_cast<int>(std::max<int64_t>(left, 0));
  }
  if (poll(waits, 2, timeout) < 0 && errno != EINTR)
    return Fail(fmt::format("waiting for changes: {}", std::strerror(errno)));
  if (CancelRequested()) return {};
  if (waits[0].revents & POLLIN) {
    Result<bool> collected = watcher.Collect(changes);
    if (!collected) return std::unexpected(std::move(collected.error()));
    if (*collected) debounce.Changed(Clock::now());
  }
  return {};
}

// Brings the tree up to date with a finished burst and adds what it changed to the pending
// documents (those that left the tree are no longer pending).
Result<TreeUpdate> takeBurst(const pipeline::PipelineConfig& config, SourceTree& tree, ChangeSet& changes,
                             Debounce& debounce, std::set<std::string>& pending, ui::Printer& printer) {
  TreeUpdate update;
  if (changes.Rescan) {
    // The kernel dropped events: only a fresh look at the whole folder tells what changed.
    auto files = pipeline::GatherFromFolder(config, printer);
    if (!files) return std::unexpected(Error::Wrap("local directory scan failed", std::move(files.error())));
    update = tree.Replace(std::move(*files));
  } else {
    update = tree.Apply(changes);
  }
  changes.clear();
  debounce.Reset();
  pending.insert(update.Changed.begin(), update.Changed.end());
  std::erase_if(pending, [&](const std::string& path) { return tree.Find(path) == nullptr; });
  return update;
}

// One cycle: the pending documents delivered (through `cycleConfig`), then, with -prune, the
// documents that left the tree deleted, held against -prune-max before anything changes.
CycleOutcome deliverCycle(const pipeline::PipelineConfig& config, const pipeline::PipelineConfig& cycleConfig,
                          const SourceTree& tree, const std::set<std::string>& pending, const TreeUpdate& update,
                          ui::Printer& printer) {
  Result<std::optional<GonePrune>> prune = PlanPruneOfGone(config, tree, update.Gone, printer);
  CycleOutcome cycle;
  if (!prune) {
    printer.Err(
        fmt::format("❌ {}; this cycle changed nothing on the server.\n", printer.ForErr(prune.error().message())));
    cycle.Verdict = CycleVerdict::Blocked;
    cycle.Pending = pending;
    cycle.Summary = "prune refused";
    return cycle;
  }
  if (!pending.empty()) cycle = RunCycle(cycleConfig, tree, pending, printer);
  if (pending.empty()) cycle.Summary = fmt::format("{} document(s) gone", update.Gone.size());
  // Deleted only once every upload of the cycle went through, as in a pruning run.
  if (*prune && cycle.Verdict == CycleVerdict::Delivered) {
    if (!cycle.Result) cycle.Result = std::make_unique<pipeline::PipelineResult>();
    PruneGone(config, **prune, *cycle.Result, printer);
    if (!cycle.Result->FailedDeletions.empty()) {
      cycle.Verdict = CycleVerdict::Blocked;  // not retried by itself: the next change tries again
      cycle.Summary += fmt::format(", {} deletion(s) failed", cycle.Result->FailedDeletions.size());
    }
  }
  return cycle;
}

// After a cycle: what is still pending, and whether a failure is tried again by itself.
void carryOver(const CycleOutcome& cycle, const WatchTiming& timing, Carried& carried) {
  carried.Pending = cycle.Pending;
  carried.RetryArmed = cycle.Verdict == CycleVerdict::Failed && !carried.Pending.empty();
  carried.RetryAt = Clock::now() + timing.Retry;
}

// A cycle delivers a part of the tree: the prune of a whole run must not see only that part.
// What left the tree is pruned by the watch itself (PlanPruneOfGone, PruneGone).
pipeline::PipelineConfig cycleConfigOf(const pipeline::PipelineConfig& config, pipeline::DeliveredCopies& delivered) {
  pipeline::PipelineConfig cycleConfig = config;
  cycleConfig.PrunePatterns.clear();
  cycleConfig.Delivered = &delivered;
  return cycleConfig;
}

}  // namespace

WatchSession RunWatch(const pipeline::Pipeline& run, ui::Printer& printer, WatchTiming timing) {
  const pipeline::PipelineConfig& config = run.Config;
  WatchSession session;
  session.Result = std::make_unique<pipeline::PipelineResult>();
  auto fail = [&](Error error) {
    printer.Err(fmt::format("\n💥 Watch stopped: {}\n", printer.ForErr(error.message())));
    session.Error = std::move(error);
    session.ExitStatus = 1;
    return std::move(session);
  };
  auto finish = [&] {
    printer.Err(fmt::format("\n✋ Watch ended by {}: {} cycle(s), {} upload(s), {} failed cycle(s).\n", signalName(),
                            session.Totals.Cycles, session.Totals.Uploads, session.Totals.Failures));
    session.Cancelled = true;
    session.ExitStatus = CancelExitStatus();
    return std::move(session);
  };

  // Watching starts before the first sync, so a save made while it runs is not missed.
  InotifyWatcher watcher(config.Directory);
  if (auto started = watcher.Start(); !started) return fail(std::move(started.error()));
  SourceTree tree(watcher.watched(), config.Encoding, config.AllowOutsideLinks);
  tree.LeaveOut(config.Exclude);
  Result<CycleOutcome> first = firstSync(run, tree, printer);
  printer.Flush();
  if (!first) return fail(std::move(first.error()));
  // The watch's own uploads, which its later cycles find on the server before any commit holds them.
  pipeline::DeliveredCopies delivered;
  if (first->Result) delivered.RememberUploads(*first->Result);
  RecordIndex records;
  Carried carried{first->Pending, first->Verdict == CycleVerdict::Failed, {}};
  const std::string firstSummary = first->Summary;
  absorb(session, records, *first);
  if (CancelRequested()) return finish();
  carried.RetryAt = Clock::now() + timing.Retry;
  printer.Err(fmt::format("👀 Watching {} for changes; Ctrl-C stops.\n", printer.ForErr(config.Directory)));
  printer.progress().Phase(fmt::format("watching; first sync {}: {}", clockTime(), firstSummary));

  const pipeline::PipelineConfig cycleConfig = cycleConfigOf(config, delivered);
  ChangeSet changes;
  Debounce debounce(timing.Quiet, timing.Longest);
  pollfd waits[2] = {{watcher.fd(), POLLIN, 0}, {CancelWakeFd(), POLLIN, 0}};
  while (!CancelRequested()) {
    if (auto waited = waitForEvents(watcher, waits, carried, changes, debounce); !waited)
      return fail(std::move(waited.error()));
    if (CancelRequested()) break;
    const Clock::time_point now = Clock::now();
    const bool burstOver = debounce.IsDue(now);
    const bool retryDue = carried.RetryArmed && now >= carried.RetryAt;
    if (!burstOver && !retryDue) continue;

    TreeUpdate update;
    if (burstOver) {
      Result<TreeUpdate> taken = takeBurst(config, tree, changes, debounce, carried.Pending, printer);
      if (!taken) return fail(std::move(taken.error()));
      update = std::move(*taken);
    }
    if (carried.Pending.empty() && update.Gone.empty() && update.Unreadable.empty()) continue;

    announce(config, tree, carried.Pending, update, !burstOver, printer);
    CycleOutcome cycle = deliverCycle(config, cycleConfig, tree, carried.Pending, update, printer);
    printer.Flush();
    if (cycle.Result) delivered.RememberUploads(*cycle.Result);
    carryOver(cycle, timing, carried);
    const bool cancelled = cycle.Verdict == CycleVerdict::Cancelled;
    printer.progress().Phase(fmt::format("watching; last cycle {}: {}", clockTime(), cycle.Summary));
    absorb(session, records, cycle);
    if (cancelled) break;
  }
  return finish();
}

}  // namespace docferry::watch
