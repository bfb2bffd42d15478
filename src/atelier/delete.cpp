/*
 * Sends a list of document names in one DELETE request and turns the answer into one record per
 * item. A failed request or an answer of the wrong shape fails the whole call, while a document
 * the server refused to delete shows in its own item, so callers must look at each status even on
 * success.
 */
#include "atelier/delete.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atelier/messages.h"
#include "util/escape.h"

namespace docferry::atelier {
using Json = nlohmann::json;

Result<std::vector<DeletedItem>> DecodeDeleteResponse(std::string_view body) {
  Result<Json> result = ParseResultMember(body);
  if (!result) return std::unexpected(result.error());
  // A pointer into `result`, so that stepping down to "content" copies nothing.
  const Json* list = &*result;
  if (list->is_object() && list->contains("content")) list = &(*list)["content"];
  if (!list->is_array()) return Fail("member \"result\": expected a list of deleted documents");
  std::vector<DeletedItem> items;
  for (const Json& item : *list) {
    if (!item.is_object()) return Fail("member \"result\": an item is not an object");
    auto status = item.find("status");
    // An empty status stands for a deletion, so a number or an object here fails the answer rather
    // than risk being read as one. A missing or null status is accepted.
    if (status != item.end() && !status->is_string() && !status->is_null())
      return Fail("member \"status\" of an item: expected a string");
    items.push_back(DeletedItem{TextMember(item, "name"), TextMember(item, "db"), TextMember(item, "status")});
  }
  return items;
}

Result<std::vector<DeletedItem>> DeleteDocs(const Client& client, std::string_view ns,
                                            const std::vector<std::string>& names) {
  std::string path = fmt::format("/v1/{}/docs", EscapePathSegment(client.NamespaceOr(ns)));
  RequestOutcome outcome = client.doRequest("DELETE", path, EncodeNameList(names), net::Repeat::OnlyIfNotSent);
  if (outcome.Error) return std::unexpected(*outcome.Error);
  auto decoded = DecodeDeleteResponse(outcome.Body);
  if (!decoded) return BadAnswer("failed to unmarshal delete response", decoded.error());
  return decoded;
}

}  // namespace docferry::atelier
