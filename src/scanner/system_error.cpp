/*
 * Turns an errno value into the text of a scanner error.
 */
#include "scanner/system_error.h"

#include <cstring>

namespace docferry::scanner {

Error SystemError(std::string_view operation, const std::string& path, int error) {
  // The lookup gives null for a number it does not know; 9999 then reads "error 9999".
  const char* description = strerrordesc_np(error);
  std::string reason = description ? description : "error " + std::to_string(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + ('a' - 'A'));
  std::string message(operation);
  if (!path.empty()) message += " " + path;
  return Error(message + ": " + reason);
}

}  // namespace docferry::scanner
