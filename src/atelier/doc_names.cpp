#include "atelier/doc_names.h"

#include <fmt/format.h>

#include <set>

#include <nlohmann/json.hpp>

#include "atelier/messages.h"
#include "util/escape.h"

namespace docferry::atelier {
namespace {

using Json = nlohmann::json;

std::optional<bool> flagMember(const Json& item, const char* name) {
  auto found = item.find(name);
  if (found == item.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

}  // namespace

Result<std::vector<NamespaceDocument>> DecodeDocNames(std::string_view body) {
  Result<Json> result = ParseResultMember(body);
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return Fail("member \"result\": expected an object");
  auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return Fail("member \"result.content\": expected an array");
  std::vector<NamespaceDocument> documents;
  documents.reserve(content->size());
  for (const Json& item : *content) {
    if (!item.is_object()) continue;
    NamespaceDocument document;
    document.Name = TextMember(item, "name");
    if (document.Name.empty()) continue;  // nothing could be matched to it
    document.Cat = TextMember(item, "cat");
    document.Ts = TextMember(item, "ts");
    // A database that is not a text is unknown, and a document of an unknown database is
    // never taken for the namespace's own.
    document.Db = TextMember(item, "db");
    document.Upd = flagMember(item, "upd");
    document.Gen = flagMember(item, "gen").value_or(false);
    documents.push_back(std::move(document));
  }
  return documents;
}

namespace {

Result<std::vector<NamespaceDocument>> listCategory(const Client& client, std::string_view ns, std::string_view cat) {
  std::string path =
      fmt::format("/v1/{}/docnames/{}/*", EscapePathSegment(client.NamespaceOr(ns)), cat);
  RequestOutcome outcome = client.doRequest("GET", path, std::nullopt, net::Repeat::Safe);
  if (outcome.error) return std::unexpected(*outcome.error);
  auto decoded = DecodeDocNames(outcome.body);
  if (!decoded) return BadAnswer("failed to unmarshal docnames response", decoded.error());
  return decoded;
}

}  // namespace

Result<std::vector<NamespaceDocument>> ListDocNames(const Client& client, std::string_view ns, bool webFiles) {
  auto listed = listCategory(client, ns, "*");
  if (!listed || !webFiles) return listed;
  auto web = listCategory(client, ns, "CSP");
  if (!web) return web;
  std::set<std::string, std::less<>> seen;
  for (const NamespaceDocument& document : *listed) seen.insert(document.Name);
  for (NamespaceDocument& document : *web)
    if (!seen.contains(document.Name)) listed->push_back(std::move(document));
  return listed;
}

}  // namespace docferry::atelier
