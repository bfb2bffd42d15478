#include "app/watch_mode.h"

#include "ui/status_ticker.h"
#include "watch/watch_loop.h"

namespace docferry::app {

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
