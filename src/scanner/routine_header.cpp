/*
 * Parses the first line of a text strictly from left to right. One view of that line shrinks as
 * the keyword, the name and the optional type are taken off its front, so each step sees only what
 * the earlier ones left. The first mismatch, or anything left over at the end, rejects the whole
 * header.
 */
#include "scanner/routine_header.h"

#include "util/text_case.h"

namespace docferry::scanner {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipBlanks(std::string_view& text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
}

// A routine name: an optional "%", a letter, then letters, digits and single dots; it never
// ends with a dot.
std::optional<std::string> takeName(std::string_view& text) {
  size_t end = text.starts_with('%') ? 1 : 0;
  if (end >= text.size() || !isLetter(text[end])) return std::nullopt;
  // The first character here is a letter, so a dot is met only when end is at least 1 and text[end
  // - 1] stays in range.
  while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]) || text[end] == '.')) {
    if (text[end] == '.' && text[end - 1] == '.') return std::nullopt;
    ++end;
  }
  if (text[end - 1] == '.') return std::nullopt;
  std::string name(text.substr(0, end));
  text.remove_prefix(end);
  return name;
}

// "[Type=MAC]" or "[Type=INC,Generated]": the type in lower case; nothing when malformed.
std::optional<std::string> takeType(std::string_view& text) {
  constexpr std::string_view kOpen = "[Type=";
  if (!text.starts_with(kOpen)) return std::nullopt;
  text.remove_prefix(kOpen.size());
  size_t end = text.find_first_of(",]");
  if (end == std::string_view::npos) return std::nullopt;
  std::string type = ToLowerText(text.substr(0, end));
  if (type != "mac" && type != "int" && type != "inc") return std::nullopt;
  // For "INC,Generated]" end is 3 and close is 13, so whatever follows the comma is dropped
  // unread.
  size_t close = text.find(']', end);
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  return type;
}

}  // namespace

std::optional<RoutineHeader> ReadRoutineHeader(std::string_view content) {
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  // Without a line feed, find gives npos and substr takes the whole content.
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);

  constexpr std::string_view kKeyword = "ROUTINE";
  if (!line.starts_with(kKeyword)) return std::nullopt;
  line.remove_prefix(kKeyword.size());
  if (line.empty() || !isBlank(line.front())) return std::nullopt;
  skipBlanks(line);
  RoutineHeader header;
  std::optional<std::string> name = takeName(line);
  if (!name) return std::nullopt;
  header.Name = std::move(*name);
  // takeName stops at the first character it cannot hold: "A_B" yields "A" and is rejected here at
  // "_".
  if (!line.empty() && !isBlank(line.front())) return std::nullopt;
  skipBlanks(line);
  if (!line.empty()) {
    std::optional<std::string> type = takeType(line);
    if (!type) return std::nullopt;
    header.Type = std::move(*type);
    skipBlanks(line);
  }
  if (!line.empty()) return std::nullopt;
  return header;
}

}  // namespace docferry::scanner
