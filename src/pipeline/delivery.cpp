// The delivery stage: check the server, upload every document through a bounded pool of
// workers, print each outcome once all have finished, then compile what arrived.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <system_error>
#include <thread>

#include "net/url.h"
#include "pipeline/closable_queue.h"
#include "pipeline/stages.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

struct job {
  const scanner::FileItem* item;  // points into the run's ScannedFiles, which outlive the workers
  size_t index;                   // the item's place in ScannedFiles
};

struct jobResult {
  std::string docName;
  std::optional<Error> err;
  size_t index;
  int64_t millis;
};

void uploadWorker(const PipelineConfig& config, ClosableQueue<job>& jobs, ClosableQueue<jobResult>& results,
                  std::latch& running, ui::Progress& progress) {
  std::vector<std::string_view> lines;
  while (std::optional<job> next = jobs.Pop()) {
    // After Ctrl-C the remaining jobs are drained unsent; their records stay Skipped.
    if (CancelRequested()) continue;
    const scanner::FileItem& item = *next->item;
    lines.clear();
    lines.reserve(item.LineCount());
    for (size_t i = 0; i < item.LineCount(); ++i) lines.push_back(item.Line(i));
    auto started = std::chrono::steady_clock::now();
    auto uploaded = config.AtelierClient->UploadDocument(config.Namespace, item.DocName, lines, true);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    jobResult outcome{item.DocName, std::nullopt, next->index, took.count()};
    if (!uploaded) outcome.err = std::move(uploaded.error());
    results.Push(std::move(outcome));
    progress.Advance();
  }
  running.count_down();
}

bool isBlank(std::string_view line) {
  // Blanks, tabs, line ends and the other Unicode white space (as UTF-8) do not count as text.
  static const std::string_view kSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                             "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                             "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                             "\u3000"};
  size_t pos = 0;
  while (pos < line.size()) {
    char c = line[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++pos;
      continue;
    }
    bool matched = false;
    for (std::string_view space : kSpaces) {
      if (line.substr(pos).starts_with(space)) {
        pos += space.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// What a compile answer's status says went wrong, or nothing when it lists no errors.
std::optional<std::string> reportedCompileErrors(const atelier::CompileResponse& response) {
  if (response.Status.Errors.empty()) return std::nullopt;
  if (!response.Status.Summary.empty()) return response.Status.Summary;
  return fmt::format("{} error(s)", response.Status.Errors.size());
}

// Uploads every file; returns the outcomes in completion order, or an error when no worker
// could be started.
Result<std::vector<jobResult>> uploadAll(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                                         ui::Progress& progress) {
  const size_t total = files.size();
  ClosableQueue<job> jobs(total);
  ClosableQueue<jobResult> results(total);
  const int64_t limit = std::min(config.Concurrency, kMaxUploadWorkers);
  const size_t workerCount = std::min(total, static_cast<size_t>(std::max<int64_t>(limit, 1)));
  std::latch running(static_cast<std::ptrdiff_t>(workerCount));

  std::vector<std::jthread> workers;
  workers.reserve(workerCount);
  std::optional<Error> startError;
  for (size_t i = 0; i < workerCount; ++i) {
    try {
      workers.emplace_back(uploadWorker, std::cref(config), std::ref(jobs), std::ref(results), std::ref(running),
                           std::ref(progress));
    } catch (const std::system_error& e) {
      // The machine ran out of threads: carry on with the workers that did start.
      running.count_down(static_cast<std::ptrdiff_t>(workerCount - i));
      startError = Error(fmt::format("cannot start upload workers: {}", e.what()));
      break;
    }
  }
  if (workers.empty()) {
    jobs.Close();
    return std::unexpected(*startError);
  }

  for (size_t i = 0; i < files.size(); ++i) jobs.Push(job{&files[i], i});
  jobs.Close();
  running.wait();
  results.Close();

  std::vector<jobResult> outcomes;
  outcomes.reserve(total);
  while (std::optional<jobResult> outcome = results.Pop()) outcomes.push_back(std::move(*outcome));
  return outcomes;
}

}  // namespace

RunOutcome Deliver(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer) {
  const atelier::Client& client = *config.AtelierClient;
  printer.progress().Phase("connecting");
  auto info = client.ServerInfo();
  if (!info) {
    return RunOutcome{nullptr, Error::Wrap(fmt::format("failed to connect to Atelier REST API at {}",
                                                       net::Redacted(client.BaseURL)),
                                           std::move(info.error()))};
  }
  printer.Out(fmt::format("✅ Connected to InterSystems IRIS: {} (Namespace: {})\n", info->Result.Content.Version,
                          config.Namespace));
  printer.Out(fmt::format("\n📤 Uploading {} document(s) to namespace '{}'...\n", result->ScannedFiles.size(),
                          config.Namespace));
  printer.Flush();

  printer.progress().Phase("uploading", static_cast<int64_t>(result->ScannedFiles.size()));
  auto outcomes = uploadAll(config, result->ScannedFiles, printer.progress());
  if (!outcomes) return RunOutcome{std::move(result), std::move(outcomes.error())};
  for (jobResult& outcome : *outcomes) {
    DocumentRecord& record = result->Documents[outcome.index];
    record.Millis = outcome.millis;
    if (outcome.err) {
      printer.Out(fmt::format("   ❌ Upload failed [{}]: {}\n", outcome.docName, outcome.err->message()),
                  ui::OutKind::Essential);
      record.Outcome = DocumentOutcome::Failed;
      record.Error = outcome.err->message();
      result->FailedUploads.insert_or_assign(outcome.docName, std::move(*outcome.err));
    } else {
      printer.Out(fmt::format("   ✓ Uploaded [{}]\n", outcome.docName));
      record.Outcome = DocumentOutcome::Uploaded;
      result->UploadedDocs.push_back(std::move(outcome.docName));
    }
  }

  if (CancelRequested()) return RunOutcome{std::move(result), Error("cancelled")};
  if (result->UploadedDocs.empty()) {
    Error error(fmt::format("all uploads failed ({} error(s))", result->FailedUploads.size()));
    return RunOutcome{std::move(result), std::move(error)};
  }
  if (!config.Compile) return RunOutcome{std::move(result), std::nullopt};

  printer.Out(fmt::format("\n⚙️  Compiling {} document(s) with flags '{}'...\n", result->UploadedDocs.size(),
                          config.CompileFlags));
  printer.Flush();
  printer.progress().Phase("compiling");
  CompileRecord& record = result->Compile;
  record.Requested = true;
  record.Flags = config.CompileFlags;
  auto started = std::chrono::steady_clock::now();
  auto compiled = client.CompileDocuments(config.Namespace, result->UploadedDocs, config.CompileFlags);
  record.Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!compiled) {
    result->CompileError = compiled.error();
    printer.Out(fmt::format("❌ Compilation request failed: {}\n", compiled.error().message()), ui::OutKind::Essential);
    return RunOutcome{std::move(result), std::move(compiled.error())};
  }

  result->CompileConsole = compiled->Console;
  record.Errors = compiled->Status.Errors;
  record.Ok = record.Errors.empty();
  printer.Out("📋 --- IRIS Compilation Output ---\n", ui::OutKind::CompileConsole);
  for (const std::string& line : result->CompileConsole) {
    if (!isBlank(line)) printer.Out(fmt::format("   {}\n", line), ui::OutKind::CompileConsole);
  }
  printer.Out("-----------------------------------\n", ui::OutKind::CompileConsole);

  // A server that could not compile still answers 200; its status lists the errors.
  if (std::optional<std::string> errors = reportedCompileErrors(*compiled)) {
    printer.EndCompileConsole(true);
    printer.Out(fmt::format("❌ Compilation reported errors: {}\n", *errors), ui::OutKind::Essential);
    Error error(fmt::format("compilation reported errors: {}", *errors));
    result->CompileError = error;
    return RunOutcome{std::move(result), std::move(error)};
  }
  printer.EndCompileConsole(false);
  printer.Out("🎉 Compilation completed successfully!\n", ui::OutKind::Essential);
  return RunOutcome{std::move(result), std::nullopt};
}

}  // namespace docferry::pipeline
