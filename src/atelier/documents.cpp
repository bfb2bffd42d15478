#include "atelier/documents.h"

#include <fmt/format.h>

#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "atelier/messages.h"
#include "util/escape.h"
#include "util/text_case.h"
#include "util/utf8.h"

namespace docferry::atelier {
namespace {

using Json = nlohmann::json;

// Walks the answer's events and keeps only result.content[*].{name,status,enc,upd,content};
// every other value is skipped without being stored.
class DocumentsReader : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentsReader(const std::function<void(ServerDocument&&)>& onItem) : onItem_(onItem) {}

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
    stringValue_ = &value;
    return scalar(Scalar::String);
  }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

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
        else if (lower == "content") key_ = Key::Content;
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    std::string_view message = error.what();
    if (size_t tagEnd = message.find("] "); message.starts_with("[json.exception") && tagEnd != std::string_view::npos)
      message.remove_prefix(tagEnd + 2);
    problem_ = std::string(message);
    return false;
  }

 private:
  // Where the reader stands: which container it is inside.
  enum class Place { Top, Root, Result, Items, Item, Lines, Skip };
  enum class Key { Other, Result, Content, Name, Status, Enc, Upd };
  enum class Scalar { Null, Boolean, String, Other };

  Place top() const { return stack_.empty() ? Place::Top : stack_.back(); }

  bool fail(std::string message) {
    problem_ = std::move(message);
    return false;
  }

  ServerDocument& item() { return current_; }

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
      case Key::Content:
        // A missing document has a string here; neither a string nor null is a text.
        doc.HasLines = false;
        doc.Content.clear();
        if (kind != Scalar::String && kind != Scalar::Null) doc.Understood = false;
        break;
      default:
        break;
    }
    return true;
  }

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
          item().Understood = false;
        }
        break;
      case Place::Lines:
        item().Understood = false;
        break;
      case Place::Skip:
        break;
    }
    stack_.push_back(next);
    key_ = Key::Other;
    return true;
  }

  bool close() {
    if (top() == Place::Item && !current_.Name.empty()) onItem_(std::move(current_));
    stack_.pop_back();
    // After a container closes, the member it was the value of is done; the next key decides.
    key_ = Key::Other;
    return true;
  }

  const std::function<void(ServerDocument&&)>& onItem_;
  ServerDocument current_;  // the item being read
  std::vector<Place> stack_;
  Key key_ = Key::Other;
  bool boolValue_ = false;
  string_t* stringValue_ = nullptr;
  std::string problem_;
};

// Feeds the reader the events of a body written in plain JSON, several times faster than the
// library's lexer, which matters for answers of several MB. It gives up on anything it does
// not expect (deep nesting, a malformed token); the library's parser then reads the body, so
// it alone decides what a malformed answer is.
class PlainJsonEvents {
 public:
  enum class Outcome { Read, Refused, GaveUp };  // Refused: the reader failed on a valid event

  PlainJsonEvents(std::string_view text, DocumentsReader& reader) : text_(text), reader_(reader) {}

  Outcome Run() {
    skipBlanks();
    if (!value(0)) return refused_ ? Outcome::Refused : Outcome::GaveUp;
    skipBlanks();
    return pos_ == text_.size() ? Outcome::Read : Outcome::GaveUp;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // Bytes that stand for themselves inside a string: all but the quote, the backslash and
  // control characters.
  static constexpr auto kPlainInString = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  void skipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  bool accept(char c) {
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool event(bool delivered) {
    if (!delivered) refused_ = true;
    return delivered;
  }

  bool value(int depth) {
    if (pos_ >= text_.size() || depth > kMaxDepth) return false;
    switch (text_[pos_]) {
      case '{': {
        ++pos_;
        if (!event(reader_.start_object(std::size_t(-1)))) return false;
        if (accept('}')) return event(reader_.end_object());
        do {
          skipBlanks();
          if (!string(buffer_) || !event(reader_.key(buffer_)) || !accept(':')) return false;
          skipBlanks();
          if (!value(depth + 1)) return false;
        } while (accept(','));
        return accept('}') && event(reader_.end_object());
      }
      case '[': {
        ++pos_;
        if (!event(reader_.start_array(std::size_t(-1)))) return false;
        if (accept(']')) return event(reader_.end_array());
        do {
          skipBlanks();
          if (!value(depth + 1)) return false;
        } while (accept(','));
        return accept(']') && event(reader_.end_array());
      }
      case '"':
        return string(buffer_) && event(reader_.string(buffer_));
      case 't':
        return literal("true") && event(reader_.boolean(true));
      case 'f':
        return literal("false") && event(reader_.boolean(false));
      case 'n':
        return literal("null") && event(reader_.null());
      default:
        return number() && event(reader_.number_integer(0));  // the reader uses no number
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (!digits()) return false;
    if (pos_ < text_.size() && text_[pos_] == '.' && (++pos_, !digits())) return false;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return pos_ > start;
  }

  bool hex4(unsigned& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0')
                       : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                              : 16;
      if (digit > 15) return false;
      value = value * 16 + digit;
    }
    return true;
  }

  bool string(std::string& out) {
    out.clear();
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      size_t run = pos_;
      while (run < text_.size() && kPlainInString[static_cast<unsigned char>(text_[run])]) ++run;
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
      if (text_[pos_++] == '"') return true;
      if (pos_ >= text_.size()) return false;
      switch (char escaped = text_[pos_++]) {
        case '"': case '\\': case '/': out += escaped; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (text_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  DocumentsReader& reader_;
  size_t pos_ = 0;
  bool refused_ = false;
  std::string buffer_;
};

}  // namespace

Result<void> DecodeDocumentsEach(std::string_view body, const std::function<void(ServerDocument&&)>& onItem,
                                 const std::function<void()>& onRestart) {
  if (body.starts_with("\xEF\xBB\xBF")) return Fail("invalid character (byte order mark) before the JSON value");
  // Copied only when some byte needs replacing: the answer can be several MB.
  std::optional<std::string> replaced = ReplaceInvalidUtf8(body);
  std::string_view text = replaced ? std::string_view(*replaced) : body;
  {
    DocumentsReader reader(onItem);
    switch (PlainJsonEvents(text, reader).Run()) {
      case PlainJsonEvents::Outcome::Read:
        return {};
      case PlainJsonEvents::Outcome::Refused:
        return Fail(reader.problem());
      case PlainJsonEvents::Outcome::GaveUp:
        break;
    }
  }
  // The library's parser reads the body from the start: whatever was handed out goes again.
  if (onRestart) onRestart();
  DocumentsReader reader(onItem);
  bool read = false;
  try {
    read = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const Json::exception& error) {
    return Fail(error.what());
  }
  if (!read) return Fail(reader.problem().empty() ? std::string("invalid JSON") : reader.problem());
  return {};
}

Result<DocumentsResponse> DecodeDocumentsResponse(std::string_view body) {
  DocumentsResponse response;
  auto decoded = DecodeDocumentsEach(
      body, [&](ServerDocument&& item) { response.Items.push_back(std::move(item)); },
      [&] { response.Items.clear(); });
  if (!decoded) return std::unexpected(decoded.error());
  return response;
}

Result<void> ReadDocumentsEach(const Client& client, std::string_view ns, const std::vector<std::string>& names,
                               const std::function<void(ServerDocument&&)>& onItem,
                               const std::function<void()>& onRestart) {
  std::string path = fmt::format("/v1/{}/docs", EscapePathSegment(ns.empty() ? client.Namespace : std::string(ns)));
  // Safe to repeat: reading changes nothing on the server.
  RequestOutcome outcome = client.doRequest("POST", path, EncodeNameList(names));
  if (outcome.error) return std::unexpected(*outcome.error);
  Result<void> decoded = DecodeDocumentsEach(outcome.body, onItem, onRestart);
  if (!decoded) return Fail("failed to unmarshal documents response", decoded.error());
  return {};
}

Result<DocumentsResponse> ReadDocuments(const Client& client, std::string_view ns,
                                        const std::vector<std::string>& names) {
  DocumentsResponse response;
  auto read = ReadDocumentsEach(
      client, ns, names, [&](ServerDocument&& item) { response.Items.push_back(std::move(item)); },
      [&] { response.Items.clear(); });
  if (!read) return std::unexpected(read.error());
  return response;
}

}  // namespace docferry::atelier
