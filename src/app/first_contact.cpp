/*
 * Turns settings, the run's error and the server's first answer into advice for the user. The
 * checks on URL shape and on the built-in endpoint need only the command line's result, while the
 * hints need a finished run. The hints first decide from the error whether GitLab or the IRIS
 * server is meant, then add a line for each condition that holds. Passwords and tokens are
 * described by where they came from, and their values are not put in the text.
 */
#include "app/first_contact.h"

#include <fmt/format.h>

#include "app/credentials.h"
#include "gitlab/client.h"
#include "net/url.h"
#include "util/quote.h"

namespace docferry::app {
namespace {

bool isHttpUrlWithHost(const std::string& url) { return net::ParseOrigin(url).has_value(); }

// The checks follow the precedence of the password sources, with a recorded PasswordOrigin ahead
// of them all. The first match is returned, so the environment is asked only when neither an
// option nor a file supplied the password.
std::string passwordSource(const CommandLine& line, const EnvironmentLookup& environment) {
  if (!line.PasswordOrigin.empty()) return line.PasswordOrigin;
  if (line.PassOnCommandLine) return "the password given with -pass";
  if (!line.Settings.PassFile.empty()) return fmt::format("the password read from -pass-file {}", line.Settings.PassFile);
  std::optional<std::string> variable = environment(std::string(kPasswordVariable));
  if (variable && !variable->empty()) return fmt::format("the password from {}", kPasswordVariable);
  // The parenthesis opened here is closed by the last piece below. With DOCFERRY_PASS set to
  // nothing and an empty default, the text reads "no password given (-pass, -pass-file FILE or
  // DOCFERRY_PASS; DOCFERRY_PASS is set but empty, which counts as not set), so an empty
  // password".
  std::string text = fmt::format("no password given (-pass, -pass-file FILE or {}", kPasswordVariable);
  if (variable) text += fmt::format("; {} is set but empty, which counts as not set", kPasswordVariable);
  text += line.Settings.Password.empty() ? "), so an empty password" : "), so the built-in default password";
  return text;
}

}  // namespace

std::optional<std::string> UrlShapeProblem(const Settings& settings) {
  constexpr std::string_view kShape = "is not an http:// or https:// URL with a host";
  // A dry run is let through with any endpoint, while the GitLab check below applies to it too,
  // since its sources are still read.
  if (RequestedMode(settings) != pipeline::RunMode::DryRun && !isHttpUrlWithHost(settings.Endpoint)) {
    return fmt::format("-endpoint {} {}, so no request to it can succeed; write it like "
                       "http://iris.example:52773/api/atelier",
                       Quote(settings.Endpoint), kShape);
  }
  const pipeline::SourceKind source = RequestedSource(settings);
  const bool readsGitLab = source == pipeline::SourceKind::GitLabTree || source == pipeline::SourceKind::GitLabArchive;
  // An empty -gitlab-url stands for the public GitLab service.
  if (readsGitLab && !settings.GitlabURL.empty() && !isHttpUrlWithHost(settings.GitlabURL)) {
    return fmt::format("-gitlab-url {} {}, so no request to it can succeed; write it like https://gitlab.example.com",
                       Quote(settings.GitlabURL), kShape);
  }
  return std::nullopt;
}

std::optional<std::string> BuiltInEndpointNotice(const CommandLine& line) {
  if (line.EndpointGiven || RequestedMode(line.Settings) == pipeline::RunMode::DryRun) return std::nullopt;
  return fmt::format(
      "ℹ️  No -endpoint given: connecting to the built-in endpoint {}. Name your server with -endpoint URL (or {}).\n",
      net::Redacted(line.Settings.Endpoint), kEndpointVariable);
}

namespace {

// The path the user wrote in -endpoint, when the Atelier root was added after it rather than
// found in it: "/api/atelir" for http://iris:52773/api/atelir.
std::optional<std::string> keptPathBeforeAtelierRoot(const std::string& endpoint, const std::string& baseURL) {
  std::string given = endpoint;
  if (given.ends_with('/')) given.pop_back();
  // Equal lengths mean nothing was added, and a base URL that does not start with the given text
  // cannot show what was kept.
  if (!baseURL.starts_with(given) || baseURL.size() == given.size()) return std::nullopt;
  size_t scheme = given.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  // Starting past "://" keeps the scheme's own slashes from being taken for the start of the path.
  size_t pathStart = given.find('/', scheme + 3);
  if (pathStart == std::string::npos) return std::nullopt;
  return given.substr(pathStart);
}

std::string tokenSource(const CommandLine& line) {
  // An explicit -gitlab-token is reported even when empty, so the user sees that the option itself
  // left the run without a token.
  if (line.TokenOnCommandLine)
    return line.Settings.GitlabToken.empty() ? "an empty -gitlab-token, so no token" : "the token given with -gitlab-token";
  if (!line.Settings.GitlabToken.empty()) return "the token from GITLAB_TOKEN";
  return "no token (neither -gitlab-token nor GITLAB_TOKEN gave one)";
}

std::string hostAndPort(const std::string& url) {
  std::optional<net::Origin> origin = net::ParseOrigin(url);
  // A URL that does not parse has no host to show, so the whole of it is shown in redacted form.
  return origin ? origin->Host + ":" + origin->Port : net::Redacted(url);
}

}  // namespace

std::string FirstContactHints(const pipeline::PipelineResult* result, const Error& runError,
                              const CommandLine& line, const EnvironmentLookup& environment,
                              const std::string& baseURL) {
  const Settings& settings = line.Settings;
  const bool gitlab = runError.source() == ErrorSource::GitLab;
  const std::string option = gitlab ? "-gitlab-url" : "-endpoint";
  // An empty -gitlab-url is replaced by the default address here, so the hints name the host that
  // was really contacted.
  const std::string url = gitlab ? (settings.GitlabURL.empty() ? std::string(gitlab::kDefaultBaseURL) : settings.GitlabURL)
                                 : settings.Endpoint;
  std::string hints;
  if (runError.kind() == ErrorKind::TlsPlainTextAnswer && url.starts_with("https://")) {
    hints += fmt::format("🔒 {} answered the TLS handshake in plain text: it seems to speak plain http. Try {} "
                         "with http:// instead of https://.\n",
                         hostAndPort(url), option);
  }
  if (runError.kind() == ErrorKind::ConnectionRefused) {
    hints += fmt::format("🔌 Nothing listens at {} (the connection was refused). Check the host and port of {} "
                         "and that the server is running.\n",
                         hostAndPort(url), option);
  }
  // The archive's own refusal already says to read the project file by file instead.
  if (gitlab && !settings.GitlabArchive && runError.kind() == ErrorKind::HttpStatus && runError.httpStatus() == 401) {
    hints += fmt::format("🔑 GitLab at {} refused {}. Check that the token is valid, unexpired and has the "
                         "read_api or read_repository scope (-gitlab-token or GITLAB_TOKEN).\n",
                         hostAndPort(url), tokenSource(line));
  }
  // A GitLab error says nothing about the IRIS server, and without a result there is no status to
  // read below.
  if (gitlab || result == nullptr) return hints;
  // This is the status of the server information request, not of the run's error, so these hints
  // depend on that first answer alone.
  switch (result->ServerInfoStatus) {
    case 401:
      hints += fmt::format("🔑 The server refused the user {} with {}. Check the user (-user, {}) and the password.\n",
                           Quote(settings.User), passwordSource(line, environment), kUserVariable);
      break;
    case 404:
      hints += fmt::format(
          "🔎 Nothing answers as the Atelier API at {}/ (HTTP 404). -endpoint should be the server's URL that ends "
          "in /api/atelier, such as http://iris.example:52773/api/atelier.\n",
          net::Redacted(baseURL));
      if (std::optional<std::string> path = keptPathBeforeAtelierRoot(settings.Endpoint, baseURL)) {
        hints += fmt::format("   -endpoint {} has the path {}, and /api/atelier was added after it: check that "
                             "part of the path (it is kept only for a server published under a prefix).\n",
                             Quote(net::Redacted(settings.Endpoint)), Quote(*path));
      }
      break;
    default:
      break;
  }
  return hints;
}

}  // namespace docferry::app
