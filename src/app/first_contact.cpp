#include "app/first_contact.h"

#include <fmt/format.h>

#include "app/credentials.h"
#include "net/url.h"
#include "util/quote.h"

namespace docferry::app {
namespace {

bool isHttpUrlWithHost(const std::string& url) { return net::ParseOrigin(url).has_value(); }

std::string passwordSource(const CommandLine& line, const EnvironmentLookup& environment) {
  if (line.passOnCommandLine) return "the password given with -pass";
  if (!line.settings.passFile.empty()) return fmt::format("the password read from -pass-file {}", line.settings.passFile);
  std::optional<std::string> variable = environment(std::string(kPasswordVariable));
  if (variable && !variable->empty()) return fmt::format("the password from {}", kPasswordVariable);
  std::string text = fmt::format("no password given (-pass, -pass-file FILE or {}", kPasswordVariable);
  if (variable) text += fmt::format("; {} is set but empty, which counts as not set", kPasswordVariable);
  text += line.settings.password.empty() ? "), so an empty password" : "), so the built-in default password";
  return text;
}

}  // namespace

std::optional<std::string> UrlShapeProblem(const Settings& settings) {
  constexpr std::string_view kShape = "is not an http:// or https:// URL with a host";
  if (!settings.dryRun && !isHttpUrlWithHost(settings.endpoint)) {
    return fmt::format("-endpoint {} {}; write it like http://iris.example:52773/api/atelier",
                       Quote(settings.endpoint), kShape);
  }
  const bool readsGitLab = settings.directory.empty() && !settings.gitlabProject.empty();
  // An empty -gitlab-url stands for the public GitLab service.
  if (readsGitLab && !settings.gitlabURL.empty() && !isHttpUrlWithHost(settings.gitlabURL)) {
    return fmt::format("-gitlab-url {} {}; write it like https://gitlab.example.com",
                       Quote(settings.gitlabURL), kShape);
  }
  return std::nullopt;
}

std::optional<std::string> BuiltInEndpointNotice(const CommandLine& line) {
  if (line.endpointGiven || line.settings.dryRun) return std::nullopt;
  return fmt::format(
      "ℹ️  No -endpoint given: connecting to the built-in endpoint {}. Name your server with -endpoint URL (or {}).\n",
      net::Redacted(line.settings.endpoint), kEndpointVariable);
}

std::string ServerAnswerHints(const pipeline::PipelineResult* result, const CommandLine& line,
                              const EnvironmentLookup& environment, const std::string& baseURL) {
  if (result == nullptr) return "";
  switch (result->ServerInfoStatus) {
    case 401:
      return fmt::format("🔑 The server refused the user {} with {}. Check the user (-user, {}) and the password.\n",
                         Quote(line.settings.user), passwordSource(line, environment), kUserVariable);
    case 404:
      return fmt::format(
          "🔎 Nothing answers as the Atelier API at {}/ (HTTP 404). -endpoint should be the server's URL that ends "
          "in /api/atelier, such as http://iris.example:52773/api/atelier.\n",
          net::Redacted(baseURL));
    default:
      return "";
  }
}

}  // namespace docferry::app
