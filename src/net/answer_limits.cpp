#include "net/answer_limits.h"

#include <fmt/format.h>

#include <limits>

namespace docferry::net {

AnswerLimit DocumentsAnswerLimit(size_t localTextBytes) {
  // JSON escapes rarely double a source text; eight times leaves room for a server copy that
  // grew, and the floor for many small documents' envelopes.
  constexpr size_t kFactor = 8;
  size_t bytes = localTextBytes > (std::numeric_limits<size_t>::max() - 2 * kJsonAnswerLimit) / kFactor
                     ? std::numeric_limits<size_t>::max()
                     : kJsonAnswerLimit + kFactor * localTextBytes;
  // A whole number of megabytes reads better in the message that names it.
  if (bytes != std::numeric_limits<size_t>::max()) bytes = (bytes + kMegabyte - 1) / kMegabyte * kMegabyte;
  return AnswerLimit{bytes, "documents answer"};
}

std::string DescribeSize(size_t bytes) {
  if (bytes >= kMegabyte && bytes % kMegabyte == 0) return fmt::format("{} MB", bytes / kMegabyte);
  if (bytes >= kMegabyte) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMegabyte);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

std::string AnswerLimitMessage(const AnswerLimit& limit) {
  return fmt::format("the {} passed its limit of {}; stopped reading it (is this the right server?)", limit.What,
                     DescribeSize(limit.Bytes));
}

std::string CutForDisplay(std::string_view text) {
  if (text.size() <= kShownBodyLimit) return std::string(text);
  size_t end = kShownBodyLimit;
  // Not in the middle of a UTF-8 character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{} [... cut: {} of {} bytes shown]", text.substr(0, end), end, text.size());
}

}  // namespace docferry::net
