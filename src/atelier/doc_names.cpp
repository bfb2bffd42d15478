#include "atelier/doc_names.h"

#include <fmt/format.h>

#include <set>

#include <nlohmann/json.hpp>

#include "atelier/messages.h"
#include "atelier/plain_json.h"
#include "util/escape.h"

namespace docferry::atelier {
namespace {

using Json = nlohmann::json;

std::optional<bool> flagMember(const Json& item, const char* name) {
  auto found = item.find(name);
  if (found == item.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Reads the listing as it is decoded, without a tree of the body: a namespace's listing runs to
// thousands of items. It gives what the tree below would give, member for member: a member
// named twice counts as its last value, a member of another type counts as missing.
class DocNamesReader : public nlohmann::json_sax<Json> {
 public:
  // What the body held where the listing should be; Listed when it was where it should be.
  enum class Shape { NotAnObject, NoResult, ResultNotAnObject, ContentNotAnArray, Listed };

  Shape shape() const {
    if (!rootObject_) return Shape::NotAnObject;
    if (result_ == Member::Missing) return Shape::NoResult;
    if (result_ != Member::Expected) return Shape::ResultNotAnObject;
    return content_ == Member::Expected ? Shape::Listed : Shape::ContentNotAnArray;
  }
  std::vector<NamespaceDocument>& documents() { return documents_; }

  bool null() override { return scalar(nullptr, std::nullopt); }
  bool boolean(bool value) override { return scalar(nullptr, value); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, std::nullopt); }
  bool binary(binary_t&) override { return scalar(nullptr, std::nullopt); }
  bool string(string_t& value) override { return scalar(&value, std::nullopt); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Place { Top, Root, Result, Content, Item, Skip };
  enum class Member { Missing, Expected, Other };

  Place top() const { return stack_.empty() ? Place::Top : stack_.back(); }

  // A value of the member `key_` of the container on top; `text` when a string, `flag` when a
  // boolean.
  bool scalar(string_t* text, std::optional<bool> flag) {
    switch (top()) {
      case Place::Root:
        if (key_ == "result") settleResult(Member::Other);
        break;
      case Place::Result:
        if (key_ == "content") settleContent(Member::Other);
        break;
      case Place::Item:
        itemMember(text, flag);
        break;
      default:
        break;
    }
    return true;
  }

  // A member named again replaces what the earlier one gave.
  void settleResult(Member now) {
    result_ = now;
    content_ = Member::Missing;
    documents_.clear();
  }
  void settleContent(Member now) {
    content_ = now;
    documents_.clear();
  }

  void itemMember(string_t* text, std::optional<bool> flag) {
    std::string value = text != nullptr ? std::move(*text) : std::string();
    if (key_ == "name") item_.Name = std::move(value);
    else if (key_ == "cat") item_.Cat = std::move(value);
    else if (key_ == "ts") item_.Ts = std::move(value);
    else if (key_ == "db") item_.Db = std::move(value);
    else if (key_ == "upd") item_.Upd = flag;
    else if (key_ == "gen") item_.Gen = flag.value_or(false);
  }

  bool open(bool object) {
    Place next = Place::Skip;
    switch (top()) {
      case Place::Top:
        rootObject_ = object;
        next = object ? Place::Root : Place::Skip;
        break;
      case Place::Root:
        if (key_ != "result") break;
        settleResult(object ? Member::Expected : Member::Other);
        if (object) next = Place::Result;
        break;
      case Place::Result:
        if (key_ != "content") break;
        settleContent(object ? Member::Other : Member::Expected);
        if (!object) next = Place::Content;
        break;
      case Place::Content:
        if (!object) break;
        item_ = NamespaceDocument{};
        next = Place::Item;
        break;
      case Place::Item:
        itemMember(nullptr, std::nullopt);  // a container is no text and no flag
        break;
      case Place::Skip:
        break;
    }
    stack_.push_back(next);
    return true;
  }

  bool close() {
    // Items without a name are left out: nothing could be matched to them.
    if (top() == Place::Item && !item_.Name.empty()) documents_.push_back(std::move(item_));
    stack_.pop_back();
    return true;
  }

  std::vector<Place> stack_;
  std::string key_;
  bool rootObject_ = false;
  Member result_ = Member::Missing;
  Member content_ = Member::Missing;
  NamespaceDocument item_;
  std::vector<NamespaceDocument> documents_;
};

// The listing read by DocNamesReader; nothing when that reader cannot take the body (bytes
// that are not UTF-8, a malformed or deeply nested body), which the JSON library then reads.
std::optional<Result<std::vector<NamespaceDocument>>> readListing(std::string_view body) {
  if (ReplaceInvalidUtf8(body)) return std::nullopt;
  DocNamesReader reader;
  if (ReadPlainJson(body, reader) != PlainJsonOutcome::Read) return std::nullopt;
  switch (reader.shape()) {
    case DocNamesReader::Shape::NotAnObject: return Fail("the answer is not a JSON object");
    case DocNamesReader::Shape::NoResult: return Fail("member \"result\" is missing");
    case DocNamesReader::Shape::ResultNotAnObject: return Fail("member \"result\": expected an object");
    case DocNamesReader::Shape::ContentNotAnArray: return Fail("member \"result.content\": expected an array");
    case DocNamesReader::Shape::Listed: break;
  }
  return std::move(reader.documents());
}

}  // namespace

Result<std::vector<NamespaceDocument>> DecodeDocNames(std::string_view body) {
  if (auto listed = readListing(body)) return std::move(*listed);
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
  if (outcome.Error) return std::unexpected(*outcome.Error);
  auto decoded = DecodeDocNames(outcome.Body);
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
