/*
 * Reads a size by taking off an optional one-letter suffix, parsing the rest as an unsigned number
 * and shifting it into bytes.
 */
#include "cli/byte_size.h"

#include <charconv>
#include <limits>

namespace docferry::cli {

Result<uint64_t> ParseByteSize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: break;
    }
  }
  std::string_view digits = shift != 0 ? text.substr(0, text.size() - 1) : text;
  uint64_t number = 0;
  auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The empty check refuses a lone "K", and the end check refuses trailing text such as "5x".
  if (digits.empty() || problem == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Fail("not a whole number of bytes, optionally followed by K, M or G");
  // Comparing with the maximum shifted right finds an overflow before the left shift can lose
  // bits. "2G" gives 2 << 30, or 2147483648; with G, a number above 17179869183 is refused.
  if (problem == std::errc::result_out_of_range || number > (std::numeric_limits<uint64_t>::max() >> shift))
    return Fail("too large");
  return number << shift;
}

}  // namespace docferry::cli
