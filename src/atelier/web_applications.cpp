/*
 * Asks the server for a namespace's web applications and reduces the JSON answer to a plain list
 * of paths. One request is made, its outcome checked, then the body is parsed and walked in order.
 * The result is all or nothing: one item of the wrong shape discards the paths gathered before it.
 */
#include "atelier/web_applications.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/escape.h"

namespace docferry::atelier {

Result<std::vector<std::string>> ListWebApplications(const Client& client, std::string_view ns) {
  const std::string path = fmt::format("/v1/%25SYS/cspapps/{}", EscapePathSegment(client.NamespaceOr(ns)));
  RequestOutcome outcome = client.doRequest("GET", path, std::nullopt, net::Repeat::Safe,
                                            {.AnswerLimit = {net::kJsonAnswerLimit, "web applications answer"}});
  if (outcome.Error) return std::unexpected(*outcome.Error);
  // With exceptions off, a malformed body parses to a discarded value, which is no object, so
  // content stays null and the shape error below covers it.
  nlohmann::json answer = nlohmann::json::parse(outcome.Body, nullptr, false);
  const nlohmann::json* content = nullptr;
  if (answer.is_object() && answer.contains("result") && answer["result"].is_object() &&
      answer["result"].contains("content"))
    content = &answer["result"]["content"];
  if (content == nullptr || !content->is_array()) return ServerFailure("its answer holds no list of applications");
  std::vector<std::string> paths;
  for (const nlohmann::json& item : *content) {
    if (item.is_string()) {
      paths.push_back(item.get<std::string>());
    } else if (item.is_object() && item.contains("name") && item["name"].is_string()) {
      paths.push_back(item["name"].get<std::string>());
    } else {
      return ServerFailure("its list of applications holds an item that is no application path");
    }
  }
  return paths;
}

}  // namespace docferry::atelier
