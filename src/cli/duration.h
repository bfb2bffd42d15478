// Durations written the way Go programs take them on the command line: "90s", "15m",
// "1h30m", "250ms", "1.5h", or "0". Used by options that bound how long something may take.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace docferry::cli {

// A sequence of decimal numbers (a fraction allowed), each followed by a unit: ns, us (or µs),
// ms, s, m, h; an optional sign first. "0" alone needs no unit. Negative durations are refused.
// Whatever is below a millisecond is rounded up, so a duration that is not zero never becomes 0.
// The error tells what is wrong, without repeating the text.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The shortest Go-style text of a duration: "1m30s", "250ms", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::milliseconds duration);

}  // namespace docferry::cli
