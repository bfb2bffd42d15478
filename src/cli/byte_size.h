// Sizes written on the command line: a whole number of bytes, or one followed by K, M or G
// (binary multiples: 1K is 1024 bytes), as "500M" or "2G".
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace docferry::cli {

// The error tells what is wrong, without repeating the text.
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace docferry::cli
