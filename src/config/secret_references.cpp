/*
 * Checks the names of secrets without reading any secret: a variable is judged by its spelling
 * alone, a password file by where its path leads on disk. The two checks share no state and need
 * no order between them. Each refusal is a sentence fragment starting "it names", with no file or
 * line in it.
 */
#include "config/secret_references.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace docferry::config {
namespace {

namespace fs = std::filesystem;

// True when `path` lies below `folder`; both are canonical, so ".." and links are already gone.
bool isBelow(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, not characters: with folder /run/keys, /run/keys/db passes,
  // /run/keys-old/db stops at the second name, and /run/keys itself fails because nothing is left
  // after the match.
  auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folderEnd == folder.end() && pathAt != path.end();
}

}  // namespace

std::optional<std::string> RefusedPasswordVariable(std::string_view name) {
  // The bare prefix is refused too, as it names no particular variable.
  if (name.starts_with(kSecretVariablePrefix) && name.size() > kSecretVariablePrefix.size()) return std::nullopt;
  return fmt::format("it names {}, and a file kept with the sources may name only variables whose names start "
                     "with {}, set aside for docferry; export the password as {}SOMETHING and name that",
                     name, kSecretVariablePrefix, kSecretVariablePrefix);
}

Result<std::string> PasswordFileInSecretsFolder(const std::string& written, const std::string& secretsFolder) {
  if (secretsFolder.empty()) {
    return Fail(fmt::format("it names {}, and a file kept with the sources may name only password files inside "
                            "the folder {} names, which is not set; set {} to the folder that holds docferry's "
                            "password files and name the file from there",
                            written, kSecretsFolderVariable, kSecretsFolderVariable));
  }
  std::error_code error;
  const fs::path folder = fs::canonical(secretsFolder, error);
  // canonical also fails when the folder does not exist; is_directory runs only once it has
  // succeeded.
  if (error || !fs::is_directory(folder)) {
    return Fail(fmt::format("it names {}, and {} names {}, which is not a folder that can be opened ({}); set it "
                            "to the folder that holds docferry's password files",
                            written, kSecretsFolderVariable, secretsFolder,
                            error ? error.message() : "not a folder"));
  }
  const fs::path named = fs::path(written).is_absolute() ? fs::path(written) : fs::path(secretsFolder) / written;
  // Links are followed as far as the path exists, so a link inside the folder cannot lead out.
  const fs::path resolved = fs::weakly_canonical(named, error);
  // A path that cannot be resolved is refused like one outside. A missing file inside the folder
  // still passes, since weakly_canonical accepts a tail that does not exist.
  if (error || !isBelow(resolved, folder)) {
    return Fail(fmt::format("it names {}, which lies outside {} ({}), and a file kept with the sources may name only "
                            "password files inside that folder; put the password file there and name it from there",
                            written, kSecretsFolderVariable, secretsFolder));
  }
  return named.lexically_normal().string();
}

}  // namespace docferry::config
