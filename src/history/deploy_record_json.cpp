/*
 * Reads and writes the JSON form of deploy records. ParseRecord runs a Reader once over the text;
 * its methods share the cursor at_, and each either moves past what it expected or returns false,
 * which ends the whole read. In place of a document tree, `object` and `array` call back for each
 * member or element, so values go straight into the targets. When one target is wanted, the
 * documents of others are checked but kept as raw text, which AppendRecordTargetJson copies back
 * unchanged. A general JSON parser is used only to tell the two kinds of failure apart.
 */
#include "history/deploy_record_json.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "atelier/messages.h"
#include "util/utf8.h"

namespace docferry::history {
namespace {

// Deeper than this, a value inside a record is refused rather than followed: the record itself
// nests three levels.
constexpr int kMaxDepth = 64;

// Upper-case digits are refused: ids are compared as strings, and GitBlobId writes lower case.
bool isTextId(std::string_view id) {
  return id.size() == 40 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A reader for the record's shape. Any step that finds something else returns false; the caller
// then asks a full JSON parser whether the text was JSON at all.
class Reader {
 public:
  Reader(std::string_view text, std::optional<TargetKey> only) : text_(text), only_(only) {}

  // Targets are appended as they are read, so after a false return the vector may hold some of
  // them and the caller must clear it.
  bool Record(int64_t version, size_t maxTargets, std::vector<RecordTarget>& targets) {
    bool versionSeen = false, targetsSeen = false;
    const bool read = object([&](const std::string& key) {
      if (key == "version") {
        std::optional<int64_t> number = integer();
        versionSeen = number && *number == version;
        return versionSeen;
      }
      // Unknown members are accepted but not stored, so they are gone once the record is written
      // again.
      if (key != "targets") return skipValue(0);
      targetsSeen = true;
      return array([&] {
        RecordTarget target;
        if (!this->target(target)) return false;
        // Targets over the limit are still parsed, because the cursor must get past them. The file
        // lists the latest first, so the oldest are dropped.
        if (targets.size() < maxTargets) targets.push_back(std::move(target));
        return true;
      });
    });
    skipSpace();
    // The cursor must stand at the end: text after the closing brace makes the record invalid.
    return read && versionSeen && targetsSeen && at_ == text_.size();
  }

 private:
  bool target(RecordTarget& target) {
    bool endpoint = false, ns = false, documents = false;
    const bool read = object([&](const std::string& key) {
      if (key == "endpoint") return endpoint = quoted(target.Endpoint);
      if (key == "namespace") return ns = quoted(target.Ns);
      if (key != "documents") return skipValue(1);
      documents = true;
      // Another target's documents, once the target is known, are only passed over.
      if (only_ && endpoint && ns && (target.Endpoint != only_->Endpoint || target.Ns != only_->Ns)) {
        // Spaces are skipped first so that the raw text starts at its opening brace; it ends just
        // after the closing one.
        skipSpace();
        const size_t start = at_;
        const bool valid = object([&](const std::string&) { return quoted(scratch_) && isTextId(scratch_); });
        if (!valid) return false;
        target.RawDocuments.assign(text_, start, at_ - start);
        return true;
      }
      return object([&](const std::string& name) {
        std::string id;
        if (!quoted(id) || !isTextId(id)) return false;
        target.Documents.emplace(name, std::move(id));
        return true;
      });
    });
    return read && endpoint && ns && documents;
  }

  // {"key": value, ...}, each value read by `member(key)`.
  template <typename Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    // Each nested call has its own key, so a member callback can read inner objects while its key
    // stays intact.
    std::string key;
    do {
      // After a comma a key is required, so a trailing comma as in {"a":1,} is refused.
      if (!quoted(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

  template <typename Element>
  bool array(Element&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  bool quoted(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      size_t end = at_;
      // Plain runs are copied in one piece, stopping at a quote, a backslash or a control
      // character. The unsigned cast keeps UTF-8 bytes from 0x80 up from looking like control
      // characters.
      while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
             static_cast<unsigned char>(text_[end]) >= 0x20)
        ++end;
      out.append(text_, at_, end - at_);
      at_ = end;
      if (at_ == text_.size() || static_cast<unsigned char>(text_[at_]) < 0x20) return false;
      // Steps past the quote or the backslash; after a backslash the cursor is on the escape's
      // letter.
      if (text_[at_++] == '"') return true;
      if (!escape(out)) return false;
    }
    return false;
  }

  bool escape(std::string& out) {
    if (at_ == text_.size()) return false;
    switch (const char c = text_[at_++]) {
      case '"': case '\\': case '/': out += c; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        std::optional<uint32_t> code = hex4();
        if (!code) return false;
        if (*code >= 0xD800 && *code < 0xDC00) {  // a surrogate pair makes one code point
          if (text_.substr(at_, 2) != "\\u") return false;
          at_ += 2;
          std::optional<uint32_t> low = hex4();
          if (!low || *low < 0xDC00 || *low >= 0xE000) return false;
          *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        } else if (*code >= 0xDC00 && *code < 0xE000) {
          // A low surrogate without a high one before it is no code point and has no UTF-8 form.
          return false;
        }
        AppendUtf8(out, *code);
        return true;
      }
      default: return false;
    }
  }

  std::optional<uint32_t> hex4() {
    // Written as a subtraction because at_ never passes the size, so it cannot wrap. The digits
    // "00e9" give 14 * 16 + 9 = 233.
    if (text_.size() - at_ < 4) return std::nullopt;
    uint32_t code = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    return code;
  }

  // A whole number written plainly (no fraction or exponent), as the record writes its version.
  std::optional<int64_t> integer() {
    skipSpace();
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    int64_t value = 0;
    size_t digits = 0;
    // Eighteen digits always fit in int64_t. A nineteenth stays unread, and the check below
    // refuses the number for it.
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && digits < 18) {
      value = value * 10 + (text_[at_++] - '0');
      ++digits;
    }
    if (digits == 0 || (at_ < text_.size() && std::string_view(".eE0123456789").find(text_[at_]) != std::string_view::npos))
      return std::nullopt;
    return text_[start] == '-' ? -value : value;
  }

  // Any other value, read only to be passed over.
  bool skipValue(int depth) {
    // Each level of nesting is a recursive call, so the bound keeps a deeply nested file from
    // exhausting the stack.
    if (depth > kMaxDepth) return false;
    skipSpace();
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '"': return quoted(scratch_);
      case '{': return object([&](const std::string&) { return skipValue(depth + 1); });
      case '[': return array([&] { return skipValue(depth + 1); });
      default: {
        const size_t start = at_;
        // Numbers, true, false and null are passed over as a run of their characters. An empty run
        // fails, which refuses a missing value as in [1,].
        while (at_ < text_.size() && std::string_view("+-.0123456789eEtruefalsn").find(text_[at_]) != std::string_view::npos)
          ++at_;
        return at_ > start;
      }
    }
  }

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }

  bool take(char c) {
    // Skipping spaces here lets callers ignore them between tokens. On a mismatch the cursor stays
    // at the other token, so the caller can try something else.
    skipSpace();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::string_view text_;
  std::optional<TargetKey> only_;
  size_t at_ = 0;
  // Overwritten by the next skipped string, so it must be checked at once and not kept.
  std::string scratch_;  // a value read only to be checked or passed over
};

}  // namespace

RecordParse ParseRecord(std::string_view bytes, int64_t version, size_t maxTargets, std::vector<RecordTarget>& targets,
                        std::optional<TargetKey> only) {
  targets.clear();
  if (Reader(bytes, only).Record(version, maxTargets, targets)) return RecordParse::Read;
  // Drops the targets read before the failure. Valid JSON with another version, say, then gives
  // NotRecord, while a text cut off midway gives NotJson.
  targets.clear();
  // Whether it was JSON at all is asked only of a text that is no record.
  return nlohmann::json::accept(bytes) ? RecordParse::NotRecord : RecordParse::NotJson;
}

void AppendRecordTargetJson(std::string& out, const RecordTarget& target) {
  out += "{\"endpoint\":";
  atelier::AppendJsonString(out, target.Endpoint);
  out += ",\"namespace\":";
  atelier::AppendJsonString(out, target.Ns);
  out += ",\"documents\":";
  // Raw text takes precedence and Documents is then not written, so a target must not gain
  // documents while it holds raw ones. Even an empty raw object is "{}" and takes this path.
  if (!target.RawDocuments.empty()) {
    out += target.RawDocuments;
    // The raw text brings its own braces, so only the target's is closed here.
    out += '}';
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [name, id] : target.Documents) {
    if (!first) out += ',';
    first = false;
    atelier::AppendJsonString(out, name);
    out += ':';
    atelier::AppendJsonString(out, id);
  }
  out += "}}";
}

}  // namespace docferry::history
