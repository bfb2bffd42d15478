// The scanner's form of a failed system call: "<operation> <path>: <reason>", the reason in
// lower case the way such messages read inside a longer one ("open /src/a.cls: permission denied").
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace docferry::scanner {

Error SystemError(std::string_view operation, const std::string& path, int error);

}  // namespace docferry::scanner
