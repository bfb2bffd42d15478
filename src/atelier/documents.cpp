/*
 * Posts a list of document names and turns the JSON answer into items, each handed to a callback
 * once its object closes. ReadDocumentsEach sends the request and gives the body to
 * DecodeDocumentsEach, which drives a DocumentsReader first with the fast plain reader, then with
 * nlohmann's SAX parser if the first gives up. Inside the reader, a stack of open containers and
 * the last key together decide what a value means. An error can follow items already handed out,
 * so a caller must not take them as a full answer before the call succeeds.
 */
#include "atelier/documents.h"

#include <fmt/format.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "atelier/messages.h"
#include "atelier/plain_json.h"
#include "util/escape.h"
#include "util/text_case.h"

namespace docferry::atelier {
namespace {

using Json = nlohmann::json;

// Walks the answer's events and keeps only result.content[*].{name,status,enc,upd,content};
// every other value is skipped without being stored.
class DocumentsReader : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentsReader(const std::function<void(ServerDocument&&)>& onItem) : onItem_(onItem) {}

  // Empty until a callback has refused the input; DecodeDocumentsEach uses that to choose between
  // this text and a generic one.
  const std::string& problem() const { return problem_; }

  bool null() override { return scalar(Scalar::Null); }
  bool boolean(bool value) override {
    boolValue_ = value;
    return scalar(Scalar::Boolean);
  }
  bool number_integer(number_integer_t) override { return scalar(Scalar::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Scalar::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other); }
  bool binary(binary_t&) override { return scalar(Scalar::Other); }
  bool string(string_t& value) override {
    // Only borrowed: scalar() runs before this callback returns and may move the text out, so the
    // pointer must not be read in a later callback.
    stringValue_ = &value;
    return scalar(Scalar::String);
  }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  // Names match in any letter case. The same word can mean two things: "content" under the result
  // is the item list, but inside an item it is the text lines, so the current place is consulted
  // first. Keys inside a skipped container stay Key::Other, and a nested "name" cannot overwrite
  // the item's.
  bool key(string_t& name) override {
    key_ = Key::Other;
    std::string lower = ToLowerText(name);
    switch (top()) {
      case Place::Root:
        if (lower == "result") key_ = Key::Result;
        break;
      case Place::Result:
        if (lower == "content") key_ = Key::Content;
        break;
      case Place::Item:
        if (lower == "name") key_ = Key::Name;
        else if (lower == "status") key_ = Key::Status;
        else if (lower == "enc") key_ = Key::Enc;
        else if (lower == "upd") key_ = Key::Upd;
        else if (lower == "ts") key_ = Key::Ts;
        else if (lower == "db") key_ = Key::Db;
        else if (lower == "content") key_ = Key::Content;
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    std::string_view message = error.what();
    // Drops the library's tag: "[json.exception.parse_error.101] parse error at ..." becomes
    // "parse error at ...".
    if (size_t tagEnd = message.find("] "); message.starts_with("[json.exception") && tagEnd != std::string_view::npos)
      message.remove_prefix(tagEnd + 2);
    problem_ = std::string(message);
    return false;
  }

 private:
  // Where the reader stands: which container it is inside.
  enum class Place { Top, Root, Result, Items, Item, Lines, Skip };
  enum class Key { Other, Result, Content, Name, Status, Enc, Upd, Ts, Db };
  enum class Scalar { Null, Boolean, String, Other };

  Place top() const { return stack_.empty() ? Place::Top : stack_.back(); }

  bool fail(std::string message) {
    problem_ = std::move(message);
    return false;
  }

  ServerDocument& item() { return current_; }

  // Takes a value that is not a container. A null body, "result" or "result.content" passes and
  // simply yields no items; another scalar in those places ends the reading.
  bool scalar(Scalar kind) {
    switch (top()) {
      case Place::Top:
        if (kind == Scalar::Null) return true;
        return fail("member \"(body)\": expected an object");
      case Place::Root:
        if (key_ == Key::Result && kind != Scalar::Null) return fail("member \"result\": expected an object");
        return true;
      case Place::Result:
        if (key_ == Key::Content && kind != Scalar::Null) return fail("member \"result.content\": expected an array");
        return true;
      case Place::Items:
        return true;  // not an item: nothing to match it with
      case Place::Item:
        return itemScalar(kind);
      case Place::Lines:
        // An element that is not a string is not added, so Content ends up shorter than the
        // server's array; the cleared Understood tells the caller not to compare it.
        if (kind == Scalar::String)
          item().Content.push_back(std::move(*stringValue_));
        else
          item().Understood = false;
        return true;
      case Place::Skip:
        return true;
    }
    return true;
  }

  bool itemScalar(Scalar kind) {
    ServerDocument& doc = item();
    // A scalar of the wrong type clears Understood for status, enc and content, but for name, upd,
    // ts and db it leaves the field as it was.
    switch (key_) {
      case Key::Name:
        if (kind == Scalar::String) doc.Name = std::move(*stringValue_);
        break;
      case Key::Status:
        if (kind == Scalar::String)
          doc.Status = std::move(*stringValue_);
        else if (kind != Scalar::Null)
          doc.Understood = false;
        break;
      case Key::Enc:
        if (kind == Scalar::Boolean) doc.Enc = boolValue_;
        else if (kind != Scalar::Null) doc.Understood = false;
        break;
      case Key::Upd:
        // Anything but a boolean says nothing about the compiled code: as if missing.
        if (kind == Scalar::Boolean) doc.Upd = boolValue_;
        break;
      case Key::Ts:
        if (kind == Scalar::String) doc.Ts = std::move(*stringValue_);
        break;
      case Key::Db:
        if (kind == Scalar::String) doc.Db = std::move(*stringValue_);
        break;
      case Key::Content:
        // A missing document has a string here; neither a string nor null is a text.
        doc.HasLines = false;
        // Discards lines from an earlier "content" of the same item, so the last of two duplicates
        // decides.
        doc.Content.clear();
        if (kind != Scalar::String && kind != Scalar::Null) doc.Understood = false;
        break;
      default:
        break;
    }
    return true;
  }

  // For {"result":{"content":[{"content":["x"]}]}} the stack grows to Root, Result, Items, Item,
  // Lines, and "x" is then read as a line. Whatever matches no step of that path is entered as
  // Skip.
  bool open(bool isObject) {
    Place next = Place::Skip;
    switch (top()) {
      case Place::Top:
        if (!isObject) return fail("member \"(body)\": expected an object");
        next = Place::Root;
        break;
      case Place::Root:
        if (key_ == Key::Result) {
          if (!isObject) return fail("member \"result\": expected an object");
          next = Place::Result;
        }
        break;
      case Place::Result:
        if (key_ == Key::Content) {
          if (isObject) return fail("member \"result.content\": expected an array");
          next = Place::Items;
        }
        break;
      case Place::Items:
        if (isObject) {
          // The previous item was moved from or dropped, and a member missing here, such as "upd",
          // must not keep an old value.
          current_ = ServerDocument{};
          next = Place::Item;
        }
        break;
      case Place::Item:
        if (key_ == Key::Content && !isObject) {
          item().HasLines = true;
          item().Content.clear();
          next = Place::Lines;
        } else if (key_ != Key::Other) {
          // Stricter than for scalars: an object or array under "name", "upd", "ts" or "db" also
          // marks the item. Its contents are skipped.
          item().Understood = false;
        }
        break;
      case Place::Lines:
        item().Understood = false;
        break;
      case Place::Skip:
        break;
    }
    // Skipped containers are pushed too, so that each close pops the place its own open added.
    stack_.push_back(next);
    key_ = Key::Other;
    return true;
  }

  bool close() {
    // Must come before the pop, while the top still says Item. An item whose name is empty or was
    // not a string is dropped here.
    if (top() == Place::Item && !current_.Name.empty()) onItem_(std::move(current_));
    stack_.pop_back();
    // After a container closes, the member it was the value of is done; the next key decides.
    key_ = Key::Other;
    return true;
  }

  // A reference, not a copy: the function must outlive the reader.
  const std::function<void(ServerDocument&&)>& onItem_;
  ServerDocument current_;  // the item being read
  std::vector<Place> stack_;
  Key key_ = Key::Other;
  bool boolValue_ = false;
  string_t* stringValue_ = nullptr;
  std::string problem_;
};

}  // namespace

Result<void> DecodeDocumentsEach(std::string_view body, const std::function<void(ServerDocument&&)>& onItem,
                                 const std::function<void()>& onRestart) {
  if (body.starts_with("\xEF\xBB\xBF")) return Fail("invalid character (byte order mark) before the JSON value");
  // Copied only when some byte needs replacing: the answer can be several MB.
  std::optional<std::string> replaced = ReplaceInvalidUtf8(body);
  // May view `replaced`, which therefore has to live through both readings.
  std::string_view text = replaced ? std::string_view(*replaced) : body;
  {
    DocumentsReader reader(onItem);
    switch (ReadPlainJson(text, reader)) {
      case PlainJsonOutcome::Read:
        return {};
      case PlainJsonOutcome::Refused:
        return Fail(reader.problem());
      case PlainJsonOutcome::GaveUp:
        break;
    }
  }
  // The library's parser reads the body from the start: whatever was handed out goes again.
  if (onRestart) onRestart();
  // A new reader, because the first may have stopped with places on its stack and an item half
  // read.
  DocumentsReader reader(onItem);
  bool read = false;
  try {
    // Syntax errors arrive through parse_error and a false result; the catch is for exceptions the
    // library throws.
    read = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const Json::exception& error) {
    return Fail(error.what());
  }
  if (!read) return Fail(reader.problem().empty() ? std::string("invalid JSON") : reader.problem());
  return {};
}

// The code may stand anywhere in the text, so the wording around it does not matter; an empty
// status gives false.
bool SaysDocumentMissing(std::string_view status) { return status.find("#16005") != std::string_view::npos; }

Result<DocumentsResponse> DecodeDocumentsResponse(std::string_view body) {
  DocumentsResponse response;
  // Clearing on restart prevents doubles: if two of three items came before the fast reader gave
  // up, the list ends with three, not five.
  auto decoded = DecodeDocumentsEach(
      body, [&](ServerDocument&& item) { response.Items.push_back(std::move(item)); },
      [&] { response.Items.clear(); });
  if (!decoded) return std::unexpected(decoded.error());
  return response;
}

Result<void> ReadDocumentsEach(const Client& client, std::string_view ns, const std::vector<std::string>& names,
                               const std::function<void(ServerDocument&&)>& onItem,
                               const std::function<void()>& onRestart, size_t localTextBytes) {
  std::string path = fmt::format("/v1/{}/docs", EscapePathSegment(client.NamespaceOr(ns)));
  // Safe to repeat: reading changes nothing on the server.
  // The answer holds the documents' texts: its limit grows with the local text they are compared to.
  RequestOutcome outcome = client.doRequest("POST", path, EncodeNameList(names), net::Repeat::Safe,
                                            {.AnswerLimit = net::DocumentsAnswerLimit(localTextBytes)});
  // Returns before any decoding, so neither callback has run when the request itself fails.
  if (outcome.Error) return std::unexpected(*outcome.Error);
  Result<void> decoded = DecodeDocumentsEach(outcome.Body, onItem, onRestart);
  if (!decoded) return BadAnswer("failed to unmarshal documents response", decoded.error());
  return {};
}

Result<DocumentsResponse> ReadDocuments(const Client& client, std::string_view ns,
                                        const std::vector<std::string>& names) {
  DocumentsResponse response;
  // Leaves localTextBytes at its default of 0, so the answer limit takes no account of local text;
  // a caller expecting large texts can pass their size to ReadDocumentsEach.
  auto read = ReadDocumentsEach(
      client, ns, names, [&](ServerDocument&& item) { response.Items.push_back(std::move(item)); },
      [&] { response.Items.clear(); });
  if (!read) return std::unexpected(read.error());
  return response;
}

}  // namespace docferry::atelier
