#include "app/watch_mode.h"

#include "ui/status_ticker.h"
#include "watch/watch_loop.h"

namespace docferry::app {

std::optional<std::string> WatchOptionProblem(const Settings& settings) {
  if (!settings.watch) return std::nullopt;
  if (!settings.gitlabProject.empty())
    return "-watch follows a local folder (-dir); it cannot be used with -gitlab-project";
  if (settings.plan)
    return "-watch uploads every change it sees; it cannot be used with -plan (run -plan alone to see what a deploy "
           "would change)";
  if (settings.dryRun)
    return "-watch uploads every change it sees; it cannot be used with -dry-run (preview the folder with -dry-run "
           "alone)";
  return std::nullopt;
}

int RunWatchMode(const pipeline::Pipeline& run, ui::Printer& printer, RunRecord& record,
                 std::unique_ptr<pipeline::PipelineResult>& result) {
  watch::WatchSession session;
  {
    ui::StatusTicker ticker(printer);
    session = watch::RunWatch(run, printer);
  }
  printer.Flush();
  result = std::move(session.result);
  record.result = result.get();
  record.watch = session.totals;
  record.cancelled = session.cancelled;
  if (session.error) record.error = session.error->message();
  return session.exitStatus;
}

}  // namespace docferry::app
