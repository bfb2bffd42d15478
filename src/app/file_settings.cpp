/*
 * Fills settings from docferry.toml by writing through the pointers that the registered flags
 * hold. The set of filled names is carried from one table's call to the next, so the first table
 * to name an option wins and later ones only close gaps. The password takes its own path, because
 * its sources are separate fields of a table that lead to a variable or a file.
 */
#include "app/file_settings.h"

#include <fmt/format.h>

#include "app/credentials.h"

namespace docferry::app {
namespace {

// Options that share one variable answer to one name.
std::string sharedName(const std::string& option) {
  if (option == "atelier-url") return "endpoint";
  if (option == "d") return "dir";
  return option;
}

bool givenOnCommandLine(const cli::FlagSet& flags, const std::string& option) {
  const std::string shared = sharedName(option);
  if (shared == "endpoint") return flags.WasSet("endpoint") || flags.WasSet("atelier-url");
  if (shared == "dir") return flags.WasSet("dir") || flags.WasSet("d");
  return flags.WasSet(option);
}

// The flag's kind alone picks the member that is read; a value of another kind is not noticed
// here.
void assign(const cli::Flag& flag, const config::Value& value) {
  switch (flag.Kind) {
    case cli::FlagKind::Text: *flag.Text = value.Text; break;
    case cli::FlagKind::Integer: *flag.Integer = value.Integer; break;
    case cli::FlagKind::Boolean: *flag.Boolean = value.Boolean; break;
    case cli::FlagKind::List: *flag.List = value.Items; break;
  }
}

}  // namespace

config::OptionKinds OptionKindsOf(const cli::FlagSet& flags) {
  // The flag set is captured by reference, so it must outlive the returned function.
  return [&flags](const std::string& option) -> std::optional<cli::FlagKind> {
    const cli::Flag* flag = flags.Lookup(option);
    if (flag == nullptr) return std::nullopt;
    return flag->Kind;
  };
}

void ApplyFileTable(const cli::FlagSet& flags, const config::Table& table, std::set<std::string>& filled) {
  for (const config::Setting& setting : table.Settings) {
    const std::string shared = sharedName(setting.Option);
    // Once a target's table has set endpoint, an atelier-url in [defaults] is skipped, because
    // both are recorded as "endpoint".
    if (givenOnCommandLine(flags, setting.Option) || filled.contains(shared)) continue;
    const cli::Flag* flag = flags.Lookup(setting.Option);
    if (flag == nullptr) continue;  // the file was checked against these same options
    assign(*flag, setting.Value);
    filled.insert(shared);
  }
}

Result<void> ApplyPasswordSource(const cli::FlagSet& flags, Settings& settings,
                                 const std::vector<const config::Table*>& tables, const EnvironmentLookup& environment,
                                 const std::string& who) {
  if (flags.WasSet("pass")) return {};
  if (!flags.WasSet("pass-file")) {
    for (const config::Table* table : tables) {
      if (!table->PasswordEnv.empty()) {
        std::optional<std::string> value = environment(table->PasswordEnv);
        if (!value || value->empty()) {
          if (RequestedMode(settings) == pipeline::RunMode::DryRun) return {};  // a dry run sends nothing, so it needs no password
          return Fail(fmt::format("{}: password_env names {}, which is not set or empty: export the password in it "
                                  "before the run",
                                  who, table->PasswordEnv));
        }
        // ResolvePassword reads whatever path PassFile holds, so the path is cleared to let the
        // variable's value stand.
        settings.Password = *value;
        settings.PassFile.clear();
        return {};
      }
      if (!table->PasswordFile.empty()) {
        settings.PassFile = table->PasswordFile;
        return {};
      }
    }
  }
  // Reached with -pass-file given or with no table naming a source; a path already in PassFile
  // keeps DOCFERRY_PASS out.
  if (settings.PassFile.empty()) {
    if (std::optional<std::string> value = environment(std::string(kPasswordVariable)); value && !value->empty())
      settings.Password = *value;
  }
  return {};
}

}  // namespace docferry::app
