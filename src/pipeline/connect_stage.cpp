// The connect stage: ask the server about itself, say which server answered, and check that the
// namespace the run writes into is one the server has, before anything is uploaded.
#include <fmt/format.h>

#include "net/url.h"
#include "pipeline/stages.h"
#include "pipeline/unit_tests.h"
#include "util/text_case.h"

namespace docferry::pipeline {
namespace {

// IRIS takes namespace names in any letter case. A server that lists none is taken at its word
// that it answers for the namespace: nothing is checked.
std::optional<Error> unknownNamespace(const std::vector<std::string>& namespaces, const std::string& ns) {
  if (namespaces.empty()) return std::nullopt;
  const std::string wanted = ToUpperText(ns);
  std::string listed;
  for (const std::string& name : namespaces) {
    if (ToUpperText(name) == wanted) return std::nullopt;
    listed += (listed.empty() ? "" : ", ") + name;
  }
  return Error(fmt::format("namespace '{}' does not exist on the server, whose namespaces are: {}; name one of them "
                           "with -ns",
                           ns, listed));
}

}  // namespace

StageStep ConnectToServer(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer) {
  const atelier::Client& client = *config.AtelierClient;
  printer.progress().Phase("connecting");
  auto info = client.ServerInfo();
  if (!info) {
    result.ServerInfoStatus = atelier::AnswerStatusOf(info.error());
    return Fail(fmt::format("failed to connect to Atelier REST API at {}", net::Redacted(client.BaseURL)),
                std::move(info.error()));
  }
  const auto& content = info->Result.Content;
  result.ServerVersion = content.Version;
  printer.Out(fmt::format("✅ Connected to InterSystems IRIS: {} (Namespace: {})\n", printer.ForOut(content.Version),
                          config.Namespace));
  if (std::optional<Error> unknown = unknownNamespace(content.Namespaces, config.Namespace))
    return std::unexpected(std::move(*unknown));
  // A server that cannot run the tests is told before anything is uploaded.
  if (!config.TestPatterns.empty()) {
    if (std::optional<Error> unsupported = UnitTestsUnsupported(content)) {
      result.Tests.NotRunBecause = unsupported->message();
      return std::unexpected(std::move(*unsupported));
    }
  }
  return CheckWebApplications(config, printer);
}

}  // namespace docferry::pipeline
