// docferry.toml: the project's run defaults and the servers and namespaces it deploys to, so a
// team names a target once and then says only its name. This module reads and checks the file;
// what the values mean for a run is decided where the options are read (app/).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"
#include "util/error.h"

namespace docferry::config {

inline constexpr std::string_view kDefaultFileName = "docferry.toml";

// A value as the file wrote it, already checked against the kind of the option it sets.
struct Value {
  cli::FlagKind Kind = cli::FlagKind::Text;
  std::string Text;                // Text
  int64_t Integer = 0;             // Integer
  bool Boolean = false;            // Boolean
  std::vector<std::string> Items;  // List (a single string counts as a list of one)
};

// One option set by the file: `option` as on the command line (`compile-flags`), not as the
// file spells it (`compile_flags`).
struct Setting {
  std::string Option;
  config::Value Value;
  int Line = 0;
};

// A [defaults] or [targets.NAME] table.
struct Table {
  std::vector<Setting> Settings;
  std::string PasswordEnv;   // name of the environment variable holding the password (DOCFERRY_...)
  std::string PasswordFile;  // inside DOCFERRY_SECRETS_DIR, read with the rules of -pass-file
  int Line = 0;
};

// One server and namespace to deploy to. A table with `namespaces = [...]` gives one target per
// namespace, named TABLE/NS, each with an `ns` setting of its own.
struct Target {
  std::string Name;
  std::string Table;  // the [targets.NAME] it comes from
  config::Table Own;
};

struct ConfigFile {
  std::string Path;  // as named (-config) or found (docferry.toml)
  Table Defaults;
  std::vector<Target> Targets;  // in the file's order
};

// The kind of the option called `option`, when there is one.
using OptionKinds = std::function<std::optional<cli::FlagKind>(const std::string& option)>;

// Reads and checks the whole file. Relative paths in it (dir, cacert, ...) are taken from the
// file's folder, those of password files from `secretsFolder` (DOCFERRY_SECRETS_DIR, empty when
// not set; config/secret_references.h). An error's message names the file and line: "FILE:LINE: ...".
Result<ConfigFile> LoadConfigFile(const std::string& path, const OptionKinds& kinds, const std::string& secretsFolder);

// The same for the file's bytes, `text`, read from `path`.
Result<ConfigFile> ReadConfigText(std::string_view text, const std::string& path, const OptionKinds& kinds,
                                  const std::string& secretsFolder);

// The value of `option` in the table, if it sets it.
const Setting* FindSetting(const Table& table, std::string_view option);

}  // namespace docferry::config
