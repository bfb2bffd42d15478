// Which secrets a docferry.toml may point docferry at. The file lives in the repository, so whoever
// can change the repository writes it, and the same file names the endpoint the password is sent
// to. It may therefore name only secrets the runner set aside for docferry:
//   password_env               an environment variable whose name starts with DOCFERRY_;
//   password_file, pass_file   a file inside the folder the runner names in DOCFERRY_SECRETS_DIR
//                              (a relative name is read from that folder; links are followed
//                              before the check, so none leads out of it).
// GITLAB_TOKEN, a CI job's variables, ~/.git-credentials and the like stay out of its reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace docferry::config {

inline constexpr std::string_view kSecretVariablePrefix = "DOCFERRY_";
inline constexpr std::string_view kSecretsFolderVariable = "DOCFERRY_SECRETS_DIR";

// Why the file may not name the environment variable `name`, or nothing when it may.
std::optional<std::string> RefusedPasswordVariable(std::string_view name);

// The path to read for the password file the file wrote as `written`, or why it may not name it.
// `secretsFolder` is the value of DOCFERRY_SECRETS_DIR, empty when it is not set.
Result<std::string> PasswordFileInSecretsFolder(const std::string& written, const std::string& secretsFolder);

}  // namespace docferry::config
