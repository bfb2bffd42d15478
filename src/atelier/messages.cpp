#include "atelier/messages.h"

#include <fmt/format.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>

#include "util/text_case.h"
#include "util/utf8.h"

namespace docferry::atelier {
namespace {

// Members are visited in the order the server sent them, so that of two members naming the
// same field (say "version" and "Version") the later one wins.
using Json = nlohmann::ordered_json;
using Check = std::expected<void, Error>;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Appends the UTF-8 character at text[pos], or U+FFFD for a byte that does not start a valid
// one; returns the number of bytes consumed.
size_t appendCharacterOrReplacement(std::string& out, std::string_view text, size_t pos) {
  char32_t codePoint;
  size_t length = DecodeUtf8(text, pos, codePoint);
  if (length == 0) {
    out += kReplacementCharacter;
    return 1;
  }
  out.append(text, pos, length);
  return length;
}

// ---- reading -------------------------------------------------------------------------------

std::string memberPath(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

std::unexpected<Error> wrongType(const std::string& where, std::string_view expected, const Json& value) {
  return std::unexpected(Error(fmt::format("member \"{}\": expected {}, got {}", where.empty() ? "(body)" : where,
                                           expected, value.type_name())));
}

// Every reader below leaves its target untouched for null, which is no failure.

Check readText(const Json& value, const std::string& where, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return wrongType(where, "a string", value);
  out = value.get<std::string>();
  return {};
}

Check readInt64(const Json& value, const std::string& where, int64_t& out) {
  if (value.is_null()) return {};
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return {};
  }
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  return wrongType(where, "an integer within the signed 64-bit range", value);
}

Check readAny(const Json& value, const std::string&, nlohmann::json& out) {
  out = nlohmann::json(value);
  return {};
}

Check readAnyMap(const Json& value, const std::string& where, std::map<std::string, nlohmann::json>& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return wrongType(where, "an object", value);
  for (const auto& [key, member] : value.items()) out[key] = nlohmann::json(member);
  return {};
}

template <typename T, typename ReadElement>
Check readList(const Json& value, const std::string& where, std::vector<T>& out, ReadElement readElement) {
  if (value.is_null()) return {};
  if (!value.is_array()) return wrongType(where, "an array", value);
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    T element{};
    if (Check read = readElement(value[i], fmt::format("{}[{}]", where, i), element); !read) return read;
    out.push_back(std::move(element));
  }
  return {};
}

struct Field {
  std::string_view Name;
  std::function<Check(const Json& value, const std::string& where)> Read;
};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // Member names are ASCII: those compare in place, without a case-mapped copy of each.
  if (IsAsciiText(a) && IsAsciiText(b)) return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  return ToLowerText(a) == ToLowerText(b) || ToUpperText(a) == ToUpperText(b);
}

// The field a member fills: the one named exactly like it, else one named like it in another
// letter case, else none (the member is ignored).
const Field* fieldFor(std::initializer_list<Field> fields, std::string_view memberName) {
  for (const Field& field : fields)
    if (field.Name == memberName) return &field;
  for (const Field& field : fields)
    if (sameIgnoringCase(field.Name, memberName)) return &field;
  return nullptr;
}

Check readRecord(const Json& value, const std::string& where, std::initializer_list<Field> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return wrongType(where, "an object", value);
  for (const auto& [key, member] : value.items()) {
    const Field* field = fieldFor(fields, key);
    if (field == nullptr) continue;
    if (Check read = field->Read(member, memberPath(where, field->Name)); !read) return read;
  }
  return {};
}

Check readStatus(const Json& value, const std::string& where, StatusRep& out) {
  return readRecord(value, where,
                    {{"errors", [&](const Json& v, const std::string& w) { return readList(v, w, out.Errors, readAny); }},
                     {"summary", [&](const Json& v, const std::string& w) { return readText(v, w, out.Summary); }}});
}

Check readConsole(const Json& value, const std::string& where, std::vector<std::string>& out) {
  return readList(value, where, out, readText);
}

Check readSystemInfo(const Json& value, const std::string& where, SystemInfoResponse& out) {
  SystemInfoContent& content = out.Result.Content;
  auto readContent = [&](const Json& v, const std::string& w) {
    return readRecord(
        v, w,
        {{"version", [&](const Json& m, const std::string& p) { return readText(m, p, content.Version); }},
         {"id", [&](const Json& m, const std::string& p) { return readText(m, p, content.ID); }},
         {"api", [&](const Json& m, const std::string& p) { return readInt64(m, p, content.API); }},
         {"features", [&](const Json& m, const std::string& p) { return readList(m, p, content.Features, readAnyMap); }},
         {"namespaces", [&](const Json& m, const std::string& p) { return readList(m, p, content.Namespaces, readText); }}});
  };
  auto readResult = [&](const Json& v, const std::string& w) { return readRecord(v, w, {{"content", readContent}}); };
  return readRecord(value, where,
                    {{"status", [&](const Json& v, const std::string& w) { return readStatus(v, w, out.Status); }},
                     {"result", readResult}});
}

Check readDocResponse(const Json& value, const std::string& where, DocResponse& out) {
  DocResult& result = out.Result;
  auto readResult = [&](const Json& v, const std::string& w) {
    return readRecord(v, w,
                      {{"name", [&](const Json& m, const std::string& p) { return readText(m, p, result.Name); }},
                       {"db", [&](const Json& m, const std::string& p) { return readText(m, p, result.DB); }},
                       {"ts", [&](const Json& m, const std::string& p) { return readText(m, p, result.TS); }},
                       {"cat", [&](const Json& m, const std::string& p) { return readText(m, p, result.Cat); }},
                       {"status", [&](const Json& m, const std::string& p) { return readText(m, p, result.Status); }}});
  };
  return readRecord(value, where,
                    {{"status", [&](const Json& v, const std::string& w) { return readStatus(v, w, out.Status); }},
                     {"console", [&](const Json& v, const std::string& w) { return readConsole(v, w, out.Console); }},
                     {"result", readResult}});
}

Check readCompileResponse(const Json& value, const std::string& where, CompileResponse& out) {
  auto readResult = [&](const Json& v, const std::string& w) {
    return readRecord(v, w, {{"content", [&](const Json& m, const std::string& p) {
                                return readList(m, p, out.Result.Content, readAny);
                              }}});
  };
  return readRecord(value, where,
                    {{"status", [&](const Json& v, const std::string& w) { return readStatus(v, w, out.Status); }},
                     {"console", [&](const Json& v, const std::string& w) { return readConsole(v, w, out.Console); }},
                     {"result", readResult}});
}

Check readWorkResponse(const Json& value, const std::string& where, WorkResponse& out) {
  auto readResult = [&](const Json& v, const std::string& w) {
    return readRecord(v, w, {{"content", [&](const Json& m, const std::string& p) {
                                return readAny(m, p, out.ResultContent);
                              }}});
  };
  return readRecord(value, where,
                    {{"status", [&](const Json& v, const std::string& w) { return readStatus(v, w, out.Status); }},
                     {"console", [&](const Json& v, const std::string& w) { return readConsole(v, w, out.Console); }},
                     {"result", readResult}});
}

Check readNumber(const Json& value, const std::string& where, double& out) {
  if (value.is_null()) return {};
  if (!value.is_number()) return wrongType(where, "a number", value);
  out = value.get<double>();
  return {};
}

template <typename T, typename ReadInner>
Check readOptional(const Json& value, const std::string& where, std::optional<T>& out, ReadInner readInner) {
  if (value.is_null()) return {};
  T inner{};
  if (Check read = readInner(value, where, inner); !read) return read;
  out = std::move(inner);
  return {};
}

Check readTestLocation(const Json& value, const std::string& where, TestLocation& out) {
  return readRecord(
      value, where,
      {{"namespace", [&](const Json& v, const std::string& w) { return readText(v, w, out.Namespace); }},
       {"document", [&](const Json& v, const std::string& w) { return readText(v, w, out.Document); }},
       {"label", [&](const Json& v, const std::string& w) { return readText(v, w, out.Label); }},
       {"offset", [&](const Json& v, const std::string& w) { return readOptional(v, w, out.Offset, readInt64); }}});
}

Check readTestFailure(const Json& value, const std::string& where, TestFailure& out) {
  return readRecord(
      value, where,
      {{"message", [&](const Json& v, const std::string& w) { return readText(v, w, out.Message); }},
       {"location", [&](const Json& v, const std::string& w) {
          return readOptional(v, w, out.Location, readTestLocation);
        }}});
}

Check readTestResult(const Json& value, const std::string& where, TestResult& out) {
  return readRecord(
      value, where,
      {{"class", [&](const Json& v, const std::string& w) { return readText(v, w, out.Class); }},
       {"method", [&](const Json& v, const std::string& w) { return readOptional(v, w, out.Method, readText); }},
       {"status", [&](const Json& v, const std::string& w) { return readOptional(v, w, out.Status, readInt64); }},
       {"duration", [&](const Json& v, const std::string& w) { return readNumber(v, w, out.Duration); }},
       {"failures", [&](const Json& v, const std::string& w) { return readList(v, w, out.Failures, readTestFailure); }},
       {"error", [&](const Json& v, const std::string& w) { return readText(v, w, out.Error); }}});
}

Check readUnitTestWorkResponse(const Json& value, const std::string& where, UnitTestWorkResponse& out) {
  // An array holds the results; an object is the envelope's empty {"content":{}}.
  auto readResult = [&](const Json& v, const std::string& w) -> Check {
    if (v.is_object()) return {};
    // Every result names a test: a null in the list is no result.
    auto readOne = [](const Json& item, const std::string& at, TestResult& result) -> Check {
      if (!item.is_object()) return wrongType(at, "an object", item);
      return readTestResult(item, at, result);
    };
    return readList(v, w, out.Results, readOne);
  };
  return readRecord(value, where,
                    {{"status", [&](const Json& v, const std::string& w) { return readStatus(v, w, out.Status); }},
                     {"console", [&](const Json& v, const std::string& w) { return readConsole(v, w, out.Console); }},
                     {"result", readResult}});
}

// The same text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD,
// as lenient JSON readers do, so that one stray byte in a console line does not fail the answer.
// Outside strings such a byte is a syntax error either way.
std::string withValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) pos += appendCharacterOrReplacement(out, text, pos);
  return out;
}

// Copying and freeing nested values recurses, so a body nested deeper than any real answer
// is refused before it can exhaust the stack.
constexpr size_t kMaxNesting = 1000;

bool nestedTooDeep(std::string_view body) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Json> parseBody(std::string_view body) {
  // The JSON library skips a byte order mark; it is not white space, so it is refused here.
  if (body.starts_with("\xEF\xBB\xBF")) return Fail("invalid character (byte order mark) before the JSON value");
  if (nestedTooDeep(body)) return Fail(fmt::format("JSON nested deeper than {} levels", kMaxNesting));
  // Copied only when some byte needs replacing.
  std::optional<std::string> replaced = ReplaceInvalidUtf8(body);
  std::string_view text = replaced ? std::string_view(*replaced) : body;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {  // out_of_range too: a number past any double, like 1e999
    std::string_view message = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t tagEnd = message.find("] "); message.starts_with("[json.exception") && tagEnd != std::string_view::npos)
      message.remove_prefix(tagEnd + 2);
    return Fail(std::string(message));
  }
}

template <typename T>
Result<T> decode(std::string_view body, Check (*readTop)(const Json&, const std::string&, T&)) {
  Result<Json> parsed = parseBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  T record;
  if (Check read = readTop(*parsed, "", record); !read) return std::unexpected(read.error());
  return record;
}

// ---- writing -------------------------------------------------------------------------------

// Whether any of the eight bytes of `word` may need more than copying: a control character, a
// byte of 0x80 or above, '"' or '\\'. It may say so of a plain byte that follows such a byte
// (a borrow runs on), never the other way round.
bool mayNeedEscaping(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto anyZeroByte = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool controlOrHigh = (word & kHigh) != 0 || ((word - kOnes * 0x20) & ~word & kHigh) != 0;
  return controlOrHigh || anyZeroByte(word ^ (kOnes * '"')) || anyZeroByte(word ^ (kOnes * '\\'));
}

// A JSON string: ", \ and control characters escaped; each byte that is not part of a valid
// UTF-8 sequence written as U+FFFD; everything else (<, > and & included) as it is.
void appendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    // Plain printable ASCII, the bulk of any source text, is copied in one piece; it is looked
    // for eight bytes at a time, then byte by byte up to the first that needs care.
    size_t plain = pos;
    for (uint64_t word; plain + sizeof word <= text.size(); plain += sizeof word) {
      std::memcpy(&word, text.data() + plain, sizeof word);
      if (mayNeedEscaping(word)) break;
    }
    while (plain < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > pos) {
      out.append(text, pos, plain - pos);
      pos = plain;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      pos += appendCharacterOrReplacement(out, text, pos);
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++pos;
  }
  out += '"';
}

template <typename Text>
void appendJsonStringArray(std::string& out, const std::vector<Text>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, texts[i]);
  }
  out += ']';
}

}  // namespace

Result<SystemInfoResponse> DecodeSystemInfoResponse(std::string_view body) { return decode(body, readSystemInfo); }

Result<DocResponse> DecodeDocResponse(std::string_view body) { return decode(body, readDocResponse); }

Result<CompileResponse> DecodeCompileResponse(std::string_view body) { return decode(body, readCompileResponse); }

Result<WorkResponse> DecodeWorkResponse(std::string_view body) { return decode(body, readWorkResponse); }

Result<UnitTestWorkResponse> DecodeUnitTestWorkResponse(std::string_view body) {
  return decode(body, readUnitTestWorkResponse);
}

std::optional<std::string> ReplaceInvalidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    // Plain ASCII, the bulk of any answer, is passed over eight bytes at a time.
    uint64_t eight;
    if (pos + 8 <= text.size() && (std::memcpy(&eight, text.data() + pos, 8), (eight & 0x8080808080808080ULL) == 0)) {
      pos += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t codePoint;
    size_t length = DecodeUtf8(text, pos, codePoint);
    if (length == 0) return withValidUtf8(text);
    pos += length;
  }
  return std::nullopt;
}

std::string EncodeDocPayload(const std::vector<std::string_view>& lines) {
  size_t size = 32;
  for (std::string_view line : lines) size += line.size() + 3;
  std::string out;
  out.reserve(size);
  out += R"({"enc":false,"content":)";
  appendJsonStringArray(out, lines);
  out += '}';
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) { appendJsonString(out, text); }

std::string EncodeNameList(const std::vector<std::string>& names) {
  std::string out;
  appendJsonStringArray(out, names);
  return out;
}

std::string EncodeCompileWork(const std::vector<std::string>& names, std::string_view flags) {
  std::string out = R"({"request":"compile","documents":)";
  appendJsonStringArray(out, names);
  out += R"(,"flags":)";
  appendJsonString(out, flags);
  out += R"(,"source":false})";
  return out;
}

std::string EncodeUnitTestWork(const std::vector<std::string>& classes) {
  std::string out = R"({"request":"unittest","tests":[)";
  for (size_t i = 0; i < classes.size(); ++i) {
    out += i > 0 ? R"(,{"class":)" : R"({"class":)";
    appendJsonString(out, classes[i]);
    out += '}';
  }
  out += R"(],"console":true})";
  return out;
}

Result<nlohmann::json> ParseResultMember(std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return Fail("invalid JSON");
  if (!parsed.is_object()) return Fail("the answer is not a JSON object");
  auto result = parsed.find("result");
  if (result == parsed.end()) return Fail("member \"result\" is missing");
  return std::move(*result);
}

std::string TextMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace docferry::atelier
