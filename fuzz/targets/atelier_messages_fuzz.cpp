// The Atelier answers: the input is a response body, read by every decoder. The writers get
// the input's lines and must always produce JSON that reads back as what they were given.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atelier/messages.h"
#include "fuzz_targets.h"
#include "util/utf8.h"

namespace docferry::fuzz {
namespace {

bool isUtf8(std::string_view text) {
  char32_t codePoint;
  for (size_t pos = 0; pos < text.size();) {
    size_t length = DecodeUtf8(text, pos, codePoint);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

template <typename T>
void decode(Result<T> (*decoder)(std::string_view), std::string_view body) {
  Result<T> decoded = decoder(body);
  if (!decoded) Require(!decoded.error().message().empty(), "a refused answer says why");
}

// `array` must be a JSON array of the texts, each text that is UTF-8 unchanged.
template <typename Text>
void checkWrittenTexts(const nlohmann::json& array, const std::vector<Text>& texts) {
  Require(array.is_array() && array.size() == texts.size(), "one JSON string per text");
  for (size_t i = 0; i < texts.size(); ++i) {
    Require(array[i].is_string(), "texts are written as strings");
    if (isUtf8(texts[i])) Require(array[i].get<std::string>() == texts[i], "UTF-8 texts are written unchanged");
  }
}

void checkWriters(std::string_view input) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < input.size();) {
    size_t end = std::min(input.find('\n', start), input.size());
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  nlohmann::json payload = nlohmann::json::parse(atelier::EncodeDocPayload(lines), nullptr, false);
  Require(payload.is_object() && payload.size() == 2 && payload["enc"] == false, "the document payload is JSON");
  checkWrittenTexts(payload["content"], lines);

  std::vector<std::string> names(lines.begin(), lines.end());
  nlohmann::json list = nlohmann::json::parse(atelier::EncodeNameList(names), nullptr, false);
  checkWrittenTexts(list, names);
}

}  // namespace

int FuzzAtelierMessages(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  decode(atelier::DecodeSystemInfoResponse, body);
  decode(atelier::DecodeDocResponse, body);
  decode(atelier::DecodeCompileResponse, body);
  checkWriters(body);
  return 0;
}

}  // namespace docferry::fuzz
