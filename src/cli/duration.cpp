/*
 * Converts between Go-style duration text and milliseconds. ParseDuration reads pairs of number
 * and unit from left to right, adds them up in unsigned nanoseconds with a range check before each
 * sum, and rounds to milliseconds once at the end. FormatDuration goes the other way by splitting
 * milliseconds into hours, minutes and seconds. It can write negative durations, which
 * ParseDuration refuses, so not every formatted text can be read back.
 */
#include "cli/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace docferry::cli {
namespace {

struct Unit {
  std::string_view Name;
  uint64_t Nanoseconds;
};

// Longer names first where one is a prefix of another ("ms" before "m").
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1'000},
                           {"\xC2\xB5s", 1'000},  // micro sign
                           {"\xCE\xBCs", 1'000},  // Greek small letter mu
                           {"ms", 1'000'000},
                           {"s", 1'000'000'000},
                           {"m", 60'000'000'000},
                           {"h", 3'600'000'000'000}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Fail("empty duration");
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Only a single 0, signed or not, may lack a unit; "00" goes on to the loop and fails there for
  // want of one.
  if (rest == "0") return std::chrono::milliseconds(0);
  if (rest.empty()) return Fail("no number in duration");

  // Counted in nanoseconds, as a whole part and a fraction, so "1.5h" is exact.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!rest.empty()) {
    uint64_t whole = 0;
    size_t digits = 0;
    bool overflow = false;
    while (digits < rest.size() && isDigit(rest[digits])) {
      // The bound is the largest value that can take one more digit whatever that digit is.
      // Overflow is only noted here so that the scan still reaches the unit; an unknown unit is
      // therefore reported ahead of the range error.
      if (whole > (kMax - 9) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(rest[digits] - '0');
      ++digits;
    }
    // The part after the point is fraction / scale: ".25" gives 25 and 100.
    uint64_t fraction = 0, scale = 1;
    size_t fractionDigits = 0;
    if (digits < rest.size() && rest[digits] == '.') {
      size_t pos = digits + 1;
      while (pos < rest.size() && isDigit(rest[pos])) {
        // Digits past what a nanosecond can show change nothing.
        if (scale < 1'000'000'000'000'000'000ULL / 10) {
          fraction = fraction * 10 + static_cast<uint64_t>(rest[pos] - '0');
          scale *= 10;
        }
        ++pos;
        ++fractionDigits;
      }
      // One side of the point may be empty, as in "5.s" or ".5s", but not both.
      if (digits == 0 && fractionDigits == 0) return Fail("no number in duration");
      digits = pos;
    } else if (digits == 0) {
      return Fail("a number must come before each unit");
    }
    rest.remove_prefix(digits);

    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (rest.starts_with(candidate.Name)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr) {
      size_t end = 0;
      while (end < rest.size() && !isDigit(rest[end]) && rest[end] != '.') ++end;
      if (end == 0) return Fail("missing unit in duration");
      return Fail(fmt::format("unknown unit \"{}\" in duration", rest.substr(0, end)));
    }
    rest.remove_prefix(unit->Name.size());

    // The division tests the product before it is formed: for hours, the largest whole part
    // allowed is 2562047.
    if (overflow || (whole != 0 && whole > kMax / unit->Nanoseconds)) return Fail("duration out of range");
    // For "1.5h" this gives 3,600,000,000,000 ns, and 5/10 of the unit then adds
    // 1,800,000,000,000. The fraction adds at most one unit to a value no larger than kMax, so the
    // unsigned sum cannot wrap before the next check.
    uint64_t value = whole * unit->Nanoseconds;
    // fraction / scale of a unit; the unit's nanoseconds times the fraction, done in floating
    // point only for the part below one unit, where rounding cannot matter at a millisecond.
    value += static_cast<uint64_t>(static_cast<long double>(fraction) * unit->Nanoseconds / scale);
    if (value > kMax - total) return Fail("duration out of range");
    total += value;
  }
  // A minus sign on a zero total is accepted, so "-0s" gives 0.
  if (negative && total > 0) return Fail("negative duration");
  // Adding 999,999 before the division rounds up: 1 ns becomes 1 ms, and 1,000,001 ns becomes 2
  // ms.
  return std::chrono::milliseconds(static_cast<int64_t>((total + 999'999) / 1'000'000));
}

std::string FormatDuration(std::chrono::milliseconds duration) {
  int64_t ms = duration.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  // Adding 1 before the negation and again after it also works for the smallest int64_t, whose
  // plain negation would overflow.
  uint64_t value = ms < 0 ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  if (value < 1000) return fmt::format("{}{}ms", sign, value);
  // Here millis still includes the seconds within the minute: 90,500 gives 0 hours, 1 minute and
  // 30,500, written "1m30.5s".
  uint64_t hours = value / 3'600'000, minutes = value / 60'000 % 60, millis = value % 60'000;
  // Trailing zeros are dropped below only when there is a point, so "30.500" becomes "30.5" while
  // "30" keeps its zero.
  std::string seconds = millis % 1000 == 0 ? fmt::format("{}", millis / 1000)
                                           : fmt::format("{}.{:03}", millis / 1000, millis % 1000);
  while (seconds.find('.') != std::string::npos && seconds.ends_with('0')) seconds.pop_back();
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

}  // namespace docferry::cli
