/*
 * Turns the -target lists into pointers to configured targets, and renders the listing of all
 * targets with the values each would run with. Selection marks one flag per target and collects
 * the marked ones afterwards, so overlapping patterns neither duplicate a target nor change the
 * order. Settings and password sources are looked up in the target's own table before the
 * defaults. The selected pointers refer into the caller's ConfigFile, which must outlive them with
 * its Targets left in place.
 */
#include "app/target_selection.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/credentials.h"
#include "net/url.h"
#include "patterns/name_pattern.h"
#include "util/aligned_rows.h"
#include "util/comma_list.h"
#include "util/quote.h"

namespace docferry::app {
namespace {

// The table name is compared literally, so customers selects each target of that table, while
// cust* is matched against full target names only.
bool selects(const std::string& wanted, const config::Target& target) {
  return wanted == target.Table || patterns::MatchesPattern(wanted, target.Name);
}

std::string allNames(const config::ConfigFile& file) {
  std::string names;
  for (const config::Target& target : file.Targets) names += (names.empty() ? "" : ", ") + target.Name;
  return names;
}

// The value a target runs with for `option`: its own table's, else [defaults]', else `fallback`.
std::string effective(const config::Target& target, const config::ConfigFile& file, std::string_view option,
                      std::string_view alias, std::string fallback) {
  // The first setting found under either spelling wins, even if its text is empty; the fallback
  // serves only when neither table has one.
  for (const config::Table* table : {&target.Own, &file.Defaults}) {
    for (const config::Setting& setting : table->Settings)
      if (setting.Option == option || setting.Option == alias) return setting.Value.Text;
  }
  return fallback;
}

}  // namespace

std::string PasswordSourceOf(const config::Target& target, const config::ConfigFile& file,
                             const EnvironmentLookup& environment) {
  // The table outranks the kind of source: a target's own password file beats a variable named in
  // the defaults. Within one table the variable comes first.
  for (const config::Table* table : {&target.Own, &file.Defaults}) {
    if (!table->PasswordEnv.empty()) return "env " + table->PasswordEnv;
    if (!table->PasswordFile.empty()) return "file " + table->PasswordFile;
  }
  // A variable that is set but empty counts as unset.
  std::optional<std::string> fromVariable = environment(std::string(kPasswordVariable));
  if (fromVariable && !fromVariable->empty()) return std::string("env ") + std::string(kPasswordVariable);
  return "built-in default";
}

Result<std::vector<const config::Target*>> SelectTargets(const config::ConfigFile& file,
                                                          const std::vector<std::string>& lists) {
  std::vector<bool> chosen(file.Targets.size(), false);
  for (const std::string& list : lists) {
    for (std::string_view piece : SplitCommaList(list)) {
      const std::string wanted(TrimBlanks(piece));
      if (wanted.empty()) {
        return Fail(fmt::format("-target {} holds an empty name: write names or patterns separated by single commas",
                                Quote(list)));
      }
      // Tracked per piece, not per list: with targets dev and test, "dev,nope" fails on nope
      // although dev matched, while "dev,dev" passes.
      bool any = false;
      for (size_t i = 0; i < file.Targets.size(); ++i) {
        if (!selects(wanted, file.Targets[i])) continue;
        chosen[i] = true;
        any = true;
      }
      if (!any) {
        return Fail(fmt::format("no target in {} matches {}: its targets are {} (-targets lists them)", file.Path,
                                Quote(wanted), file.Targets.empty() ? "none" : allNames(file)));
      }
    }
  }
  // With no lists given this stays empty, which is not an error here.
  std::vector<const config::Target*> selected;
  for (size_t i = 0; i < file.Targets.size(); ++i)
    if (chosen[i]) selected.push_back(&file.Targets[i]);
  return selected;
}

std::string TargetListing(const config::ConfigFile& file, const EnvironmentLookup& environment) {
  std::vector<std::vector<std::string>> rows = {{"TARGET", "ENDPOINT", "NAMESPACE", "USER", "PASSWORD"}};
  for (const config::Target& target : file.Targets) {
    rows.push_back({target.Name,
                    net::Redacted(effective(target, file, "endpoint", "atelier-url", std::string(kDefaultEndpoint))),
                    effective(target, file, "ns", "ns", pipeline::kDefaultNamespace),
                    effective(target, file, "user", "user", std::string(kDefaultUser)),
                    PasswordSourceOf(target, file, environment)});
  }
  return AlignedRows(rows);
}

}  // namespace docferry::app
