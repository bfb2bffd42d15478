/*
 * Runs a watch session in place of a single run, then moves its outcome into the caller's record
 * and returns the session's exit status.
 */
#include "app/watch_mode.h"

#include "ui/status_ticker.h"
#include "watch/watch_loop.h"

namespace docferry::app {

int RunWatchMode(const pipeline::Pipeline& run, ui::Printer& printer, RunRecord& record,
                 std::unique_ptr<pipeline::PipelineResult>& result) {
  // Declared outside the block so that the session outlives the ticker, which is destroyed before
  // the printer is flushed.
  watch::WatchSession session;
  {
    ui::StatusTicker ticker(printer);
    session = watch::RunWatch(run, printer);
  }
  printer.Flush();
  result = std::move(session.Result);
  record.Result = result.get();
  record.Watch = session.Totals;
  record.Cancelled = session.Cancelled;
  if (session.Error) record.Error = session.Error->message();
  return session.ExitStatus;
}

}  // namespace docferry::app
