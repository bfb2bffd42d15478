// The docferry.toml reader: the input is the file's bytes. Whatever they hold, the reader gives a
// file or an error naming the file and line, and what it gives keeps the file's rules.
#include <cctype>
#include <optional>
#include <string>

#include "cli/flag_set.h"
#include "config/config_file.h"
#include "config/secret_references.h"
#include "fuzz_targets.h"

namespace docferry::fuzz {
namespace {

const std::string kPath = "docferry.toml";
const std::string kSecretsFolder = "/tmp";

// A few options of each kind, as the program registers them.
std::optional<cli::FlagKind> optionKind(const std::string& option) {
  if (option == "endpoint" || option == "ns" || option == "user" || option == "dir" || option == "compile-flags")
    return cli::FlagKind::Text;
  if (option == "concurrency" || option == "retries") return cli::FlagKind::Integer;
  if (option == "compile" || option == "skip-unchanged" || option == "insecure") return cli::FlagKind::Boolean;
  if (option == "exclude" || option == "test") return cli::FlagKind::List;
  return std::nullopt;
}

void checkTable(const config::Table& table) {
  Require(table.PasswordEnv.empty() || table.PasswordEnv.starts_with(config::kSecretVariablePrefix),
          "a password variable named by the file starts with DOCFERRY_");
  Require(table.PasswordFile.empty() || table.PasswordFile.starts_with(kSecretsFolder + "/"),
          "a password file named by the file lies in the secrets folder");
}

}  // namespace

int FuzzConfigFile(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<config::ConfigFile> file = config::ReadConfigText(text, kPath, optionKind, kSecretsFolder);
  if (!file) {
    const std::string& message = file.error().message();
    Require(message.starts_with(kPath + ":") && message.size() > kPath.size() + 1 &&
                std::isdigit(static_cast<unsigned char>(message[kPath.size() + 1])),
            "an error names the file and line");
    return 0;
  }
  checkTable(file->Defaults);
  for (const config::Target& target : file->Targets) {
    Require(!target.Name.empty() && target.Name.find_first_of(",*? ") == std::string::npos,
            "a target's name can be typed in a -target list");
    checkTable(target.Own);
  }
  return 0;
}

}  // namespace docferry::fuzz
