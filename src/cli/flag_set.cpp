/*
 * Binds options to variables the caller owns, then parses an argument list straight into them. The
 * Add methods write the default through the target pointer and record the option in flags_; Parse
 * looks each name up there, writes values through the same pointers, and notes text and list
 * values in given_. WasSet and ValuesGiven answer from what Parse recorded, so they are of use
 * only after it has run. Parsing stops at the first error, and targets written before it keep
 * their new values.
 */
#include "cli/flag_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "util/quote.h"

namespace docferry::cli {
namespace {

// The 99 is above every base ParseInteger uses, so its single digit >= base test refuses stray
// characters together with digits too large for the base, such as 8 in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits, or follow a base prefix ("0x_1f" is fine, "1__0",
// "_1" and "1_" are not).
bool underscoresWellPlaced(const std::string& digits, bool afterPrefix) {
  bool previousWasDigitOrPrefix = afterPrefix;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      if (!previousWasDigitOrPrefix || i + 1 == digits.size() || digits[i + 1] == '_') return false;
      previousWasDigitOrPrefix = false;
    } else {
      previousWasDigitOrPrefix = true;
    }
  }
  return true;
}

}  // namespace

// On failure value is left untouched and error holds the reason; on success error is emptied.
bool ParseInteger(const std::string& text, int64_t& value, std::string& error) {
  error = "parse error";
  std::string rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.erase(0, 1);
  }
  if (rest.empty()) return false;

  int base = 10;
  bool prefixed = false;
  if (rest[0] == '0' && rest.size() > 1) {
    // Setting bit 0x20 turns an upper-case letter into lower case, so "0X" and "0x" are handled
    // alike.
    char marker = static_cast<char>(rest[1] | 0x20);
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      rest.erase(0, 2);
      if (rest.empty()) return false;
    } else {
      // "017" is read as 17 in base 8, which is 15. A lone "0" does not get here and stays
      // decimal.
      base = 8;
      rest.erase(0, 1);  // the leading 0 is the octal prefix
    }
    prefixed = true;
  }

  // The negative side reaches one further: int64_t holds -2^63 but ends at 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool sawUnderscore = false;
  for (char c : rest) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    int digit = digitValue(c);
    if (digit >= base) return false;
    // Tested before multiplying, so magnitude itself cannot wrap. In base 10 without a minus sign,
    // 922337203685477580 may still take a 7 but not an 8.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      error = "value out of range";
      return false;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (sawUnderscore && !underscoresWellPlaced(rest, prefixed)) return false;
  // Negating in unsigned arithmetic also covers a magnitude of 2^63, which has no positive int64_t
  // counterpart.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  error.clear();
  return true;
}

// Spellings must match exactly, so "yes" or "tRUE" is refused and value stays as it was.
bool ParseBoolean(const std::string& text, bool& value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* word : kTrue)
    if (text == word) return value = true, true;
  for (const char* word : kFalse)
    if (text == word) return value = false, true;
  return false;
}

// Only the pointer is stored, so the target must stay valid until parsing is over. The default is
// copied into the target before it is moved into the record; the other order would leave the
// target without it.
void FlagSet::AddText(std::string name, std::string* target, std::string defaultValue, std::string help,
                      bool showDefault) {
  *target = defaultValue;
  flags_.push_back({std::move(name), FlagKind::Text, std::move(help), std::move(defaultValue), showDefault, target,
                    nullptr, nullptr});
}

void FlagSet::AddInteger(std::string name, int64_t* target, int64_t defaultValue, std::string help) {
  *target = defaultValue;
  flags_.push_back({std::move(name), FlagKind::Integer, std::move(help), std::to_string(defaultValue), true, nullptr,
                    target, nullptr});
}

void FlagSet::AddBoolean(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  flags_.push_back({std::move(name), FlagKind::Boolean, std::move(help), defaultValue ? "true" : "false", true,
                    nullptr, nullptr, target});
}

// Whatever the target held is dropped, so a list's default is always empty and Listing shows none.
void FlagSet::AddList(std::string name, std::vector<std::string>* target, std::string help) {
  target->clear();
  Flag flag{std::move(name), FlagKind::List, std::move(help), "", true};
  flag.List = target;
  flags_.push_back(std::move(flag));
}

Flag* FlagSet::find(const std::string& name) {
  for (Flag& flag : flags_)
    if (flag.Name == name) return &flag;
  return nullptr;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  auto failed = [](std::string message) { return ParseOutcome{ParseStatus::Failed, std::move(message)}; };
  size_t next = 0;
  std::string lastLoneBoolean;  // the previous argument, when it was a boolean without "="
  auto finished = [&](size_t firstLeftover, bool afterDoubleDash) {
    ParseOutcome outcome;
    outcome.Leftover.assign(args.begin() + static_cast<std::ptrdiff_t>(firstLeftover), args.end());
    // With "-compile Foo" this names "-compile". After "--" no boolean is named, even if one came
    // just before it.
    if (!afterDoubleDash && !outcome.Leftover.empty()) outcome.BooleanBeforeLeftover = lastLoneBoolean;
    return outcome;
  };
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" and an empty argument are too short to be options, so they end the options as
    // well.
    if (arg.size() < 2 || arg[0] != '-') return finished(next, false);  // the first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") return finished(next + 1, true);
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failed(fmt::format("bad flag syntax: {}", arg));
    ++next;

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-set=a=b" gives the name "set" and the value "a=b".
    size_t equals = name.find('=', 1);
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so an option registered as "h" or "help" takes
      // precedence over the built-in request.
      if (name == "h" || name == "help") return ParseOutcome{ParseStatus::HelpRequested, ""};
      return failed(fmt::format("flag provided but not defined: -{}", name));
    }

    if (flag->Kind == FlagKind::Boolean) {
      // The initial true is the value of a boolean written alone. The next argument is not taken
      // as its value: in "-v false", the word "false" ends the options.
      bool parsed = true;
      if (hasValue && !ParseBoolean(value, parsed))
        return failed(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      *flag->Boolean = parsed;
      lastLoneBoolean = hasValue ? "" : arg;
      flag->Set = true;
      continue;
    }
    lastLoneBoolean.clear();
    if (!hasValue) {
      if (next == args.size()) return failed(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even when it starts with a dash, so "-n -5" gives -5.
      value = args[next++];
    }
    // Each occurrence is kept here, whereas a Text target ends up with just the last one.
    if (flag->Kind == FlagKind::Text || flag->Kind == FlagKind::List) given_.emplace_back(name, value);
    if (flag->Kind == FlagKind::Text) {
      *flag->Text = value;
    } else if (flag->Kind == FlagKind::List) {
      flag->List->push_back(value);
    } else {
      int64_t parsed = 0;
      std::string reason;
      if (!ParseInteger(value, parsed, reason))
        return failed(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, reason));
      *flag->Integer = parsed;
    }
    flag->Set = true;
  }
  return finished(args.size(), false);
}

bool FlagSet::WasSet(const std::string& name) const {
  for (const Flag& flag : flags_)
    if (flag.Name == name) return flag.Set;
  return false;
}

// The pointer leads into flags_, so registering another option afterwards may invalidate it as the
// vector grows.
const Flag* FlagSet::Lookup(const std::string& name) const {
  for (const Flag& flag : flags_)
    if (flag.Name == name) return &flag;
  return nullptr;
}

std::vector<std::string> FlagSet::ValuesGiven(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [given, value] : given_)
    if (given == name) values.push_back(value);
  return values;
}

std::string FlagSet::Listing() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  // Sorting pointers leaves flags_ itself in registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });

  std::string out;
  for (const Flag* flag : sorted) {
    std::string entry = "  -" + flag->Name;
    if (flag->Kind == FlagKind::Text || flag->Kind == FlagKind::List) entry += " string";
    if (flag->Kind == FlagKind::Integer) entry += " int";
    // "  -h" is exactly four characters, so only a one-letter boolean gets its help on the same
    // line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->Help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default equal to its kind's zero value gets no "(default ...)" clause: an integer default
    // of 4 is shown, 0 is not.
    const char* zero = flag->Kind == FlagKind::Text || flag->Kind == FlagKind::List ? "" : flag->Kind == FlagKind::Integer ? "0" : "false";
    bool isZero = flag->DefaultText == zero;
    if (flag->ShowDefault && !isZero) {
      if (flag->Kind == FlagKind::Text)
        entry += fmt::format(" (default {})", Quote(flag->DefaultText));
      else
        entry += fmt::format(" (default {})", flag->DefaultText);
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace docferry::cli
