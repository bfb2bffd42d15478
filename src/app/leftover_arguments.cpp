/*
 * Looks at the first leftover word only and words the error by its likely cause: a boolean value
 * written apart from its option, or a stray word.
 */
#include "app/leftover_arguments.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/quote.h"

namespace docferry::app {
namespace {

// Works on its own copy, so the message can still show the word as typed. The unsigned char
// parameter matters: std::tolower is undefined for negative values other than EOF.
bool isBooleanSpelling(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word == "true" || word == "false" || word == "1" || word == "0" || word == "t" || word == "f";
}

}  // namespace

std::optional<std::string> LeftoverArgumentError(const cli::ParseOutcome& parsed) {
  if (parsed.Leftover.empty()) return std::nullopt;
  const std::string& word = parsed.Leftover.front();
  if (!parsed.BooleanBeforeLeftover.empty() && isBooleanSpelling(word)) {
    return fmt::format("unexpected argument {} after {}: a boolean option takes its value after \"=\", as in {}={}",
                       Quote(word), parsed.BooleanBeforeLeftover, parsed.BooleanBeforeLeftover, word);
  }
  return fmt::format(
      "unexpected argument {}: docferry takes only options, and the options after it would be ignored; "
      "remove it, or add the option it was meant for",
      Quote(word));
}

}  // namespace docferry::app
