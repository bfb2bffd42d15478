/*
 * Words, in a short phrase, why a target did not succeed. TargetReason asks its sources in turn:
 * the signal, the counts of what failed, the facts the result holds about the stage, the kind of
 * error, and last the bare name of the stage. A helper with nothing to add returns an empty value,
 * which passes the question on to the next source.
 */
#include "app/target_reason.h"

#include <fmt/format.h>

#include <csignal>

#include "pipeline/unit_tests.h"
#include "util/cancel.h"

namespace docferry::app {
namespace {

// The words are not always those of the enumerators: Apply reads "deploy" and Test reads "tests".
std::string_view stageName(pipeline::RunStage stage) {
  switch (stage) {
    case pipeline::RunStage::Gather: return "gather";
    case pipeline::RunStage::List: return "list";
    case pipeline::RunStage::Check: return "check";
    case pipeline::RunStage::Connect: return "connect";
    case pipeline::RunStage::Plan: return "plan";
    case pipeline::RunStage::Apply: return "deploy";
    case pipeline::RunStage::Compile: return "compile";
    case pipeline::RunStage::Test: return "tests";
    case pipeline::RunStage::Pull: return "pull";
  }
  return "run";
}

// What happened, when the error says more than that it failed.
std::string kindWords(const Error& error) {
  // Unknown leads to the empty string, which the caller turns into a phrase such as "gather
  // failed".
  switch (error.kind()) {
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::NameNotResolved: return "host name not found";
    case ErrorKind::ConnectionLost: return "connection lost";
    case ErrorKind::Timeout: return "timed out";
    case ErrorKind::Certificate: return "certificate not accepted";
    case ErrorKind::TlsPlainTextAnswer: return "server speaks http, not https";
    case ErrorKind::Tls: return "TLS failure";
    case ErrorKind::HttpStatus:
      // Only these two statuses get an explanation; 502 gives plain "HTTP 502".
      if (error.httpStatus() == 401) return "HTTP 401 (login refused)";
      if (error.httpStatus() == 403) return "HTTP 403 (not allowed)";
      return fmt::format("HTTP {}", error.httpStatus());
    case ErrorKind::LimitExceeded: return "limit exceeded";
    case ErrorKind::BadAnswer: return "unexpected answer";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Unknown: break;
  }
  return "";
}

// A stage that failed for a reason its result tells better than the error's kind.
std::optional<std::string> fromResult(pipeline::RunStage stage, const pipeline::PipelineResult& result) {
  const OutcomeCounts counts = CountOutcomes(result.Documents);
  switch (stage) {
    case pipeline::RunStage::Connect:
      // A version in the result means the server did answer, so the failure is put down to the
      // namespace and not to the connection.
      if (result.ServerVersion) return "connect: namespace not on the server";
      break;
    case pipeline::RunStage::Apply:
      // Drift is told ahead of failed uploads when both are present.
      if (counts.Drifted > 0) return fmt::format("{} drifted (-drift stop)", counts.Drifted);
      // "All" needs an empty list of uploaded documents: four failures and no success give "all 4
      // upload(s) failed", while one success leaves the wording to the error's kind.
      if (!result.FailedUploads.empty() && result.UploadedDocs.empty())
        return fmt::format("all {} upload(s) failed", result.FailedUploads.size());
      break;
    case pipeline::RunStage::Test:
      if (const pipeline::UnitTestOutcome* tests = result.Tests.Outcome.get()) {
        // Tested before the failures, so a run that timed out after two failed tests reads "tests
        // timed out".
        if (tests->TimedOut) return "tests timed out";
        if (tests->Failed > 0) return fmt::format("{} test(s) failed", tests->Failed);
      }
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace

std::string TargetReason(const TargetEnding& ending) {
  const RunRecord& record = ending.Record;
  // Comes before the status, so a cancelled target names its signal whatever status it ended with.
  if (record.Cancelled) return CancelSignal() == SIGTERM ? "by SIGTERM" : "by Ctrl-C";
  if (ending.Status == 0) return "";
  const pipeline::PipelineResult* result = record.Result;
  if (!ending.Error && result != nullptr) {  // it ran through, but not everything went
    std::vector<std::string> parts;
    if (!result->FailedUploads.empty())
      parts.push_back(fmt::format("{} upload(s) failed", result->FailedUploads.size()));
    if (!result->FailedDeletions.empty())
      parts.push_back(fmt::format("{} deletion(s) failed", result->FailedDeletions.size()));
    if (result->PullNotWritten > 0) parts.push_back(fmt::format("{} not written", result->PullNotWritten));
    std::string text;
    // The separator goes only between parts: three failed uploads and one unwritten document give
    // "3 upload(s) failed, 1 not written".
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    // With none of these failures, as when only the tests failed, the stage decides below.
    if (!text.empty()) return text;
  }
  if (!ending.Stage) return "failed";
  // The result is asked before the error, since its answer is the more exact one.
  if (result != nullptr)
    if (std::optional<std::string> told = fromResult(*ending.Stage, *result)) return *told;
  // A timeout while gathering gives "gather: timed out"; without an error, or with one of unknown
  // kind, it is "gather failed".
  const std::string words = ending.Error ? kindWords(*ending.Error) : "";
  if (words.empty()) return fmt::format("{} failed", stageName(*ending.Stage));
  return fmt::format("{}: {}", stageName(*ending.Stage), words);
}

}  // namespace docferry::app
