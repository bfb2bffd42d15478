// A command-line option parser with the classic single-dash syntax: -name, --name, -name=value,
// -name value (not for booleans), "--" or the first non-option ending the options. It knows
// nothing of docferry's own options; the front end registers them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace docferry::cli {

// A List option takes text like a Text option, but each occurrence adds its value to the list
// instead of replacing the one before.
enum class FlagKind { Text, Integer, Boolean, List };

struct Flag {
  std::string Name;
  FlagKind Kind;
  std::string Help;
  std::string DefaultText;  // the default as text: "", "4", "true", ...
  bool ShowDefault = true;  // false hides the "(default ...)" clause whatever the default is
  std::string* Text = nullptr;
  int64_t* Integer = nullptr;
  bool* Boolean = nullptr;
  std::vector<std::string>* List = nullptr;
  bool Set = false;  // given on the command line (not merely defaulted)
};

enum class ParseStatus { Parsed, HelpRequested, Failed };

struct ParseOutcome {
  ParseStatus Status = ParseStatus::Parsed;
  std::string Message;  // the one-line error when Failed
  // The arguments after the end of the options (the first non-option and all after it, or all
  // after "--"). The parser itself ignores them; a caller may refuse them.
  std::vector<std::string> Leftover;
  // When the first leftover argument directly follows a boolean option written without "=",
  // that option as typed ("-compile"): the user probably meant "-compile=<word>".
  std::string BooleanBeforeLeftover;
};

class FlagSet {
 public:
  // Each registration stores the default into the target at once.
  void AddText(std::string name, std::string* target, std::string defaultValue, std::string help,
               bool showDefault = true);
  void AddInteger(std::string name, int64_t* target, int64_t defaultValue, std::string help);
  void AddBoolean(std::string name, bool* target, bool defaultValue, std::string help);
  // Starts `target` empty; every occurrence appends its value. Listed like a text option.
  void AddList(std::string name, std::vector<std::string>* target, std::string help);

  // Parses the arguments after the program name. Stops at the first error.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // Every option, sorted by name: "  -name kind" then the help text after a tab, on the same
  // line when the head is at most four characters, else on the next line after four blanks.
  std::string Listing() const;

  // True when Parse met the option on the command line, even with a value equal to its
  // default; lets a caller apply defaults that come from elsewhere (the environment).
  bool WasSet(const std::string& name) const;

  // Every value Parse gave the text or list option `name`, in command-line order; lets a
  // caller notice an option given twice with different values.
  std::vector<std::string> ValuesGiven(const std::string& name) const;

  // The option called `name`, or nullptr; lets a caller give it a value from elsewhere (a
  // configuration file) through its target pointers.
  const Flag* Lookup(const std::string& name) const;

 private:
  Flag* find(const std::string& name);
  std::vector<Flag> flags_;
  std::vector<std::pair<std::string, std::string>> given_;  // (name, value) of each text value parsed
};

// Integer syntax of the options: optional sign; decimal, 0x/0X hex, 0o/0O or leading-0 octal,
// 0b/0B binary; single underscores between digits or right after a base prefix. The error is
// "parse error" or "value out of range".
bool ParseInteger(const std::string& text, int64_t& value, std::string& error);

// 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBoolean(const std::string& text, bool& value);

}  // namespace docferry::cli
