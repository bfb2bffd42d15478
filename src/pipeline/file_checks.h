// The checks before upload that look at where each file came from rather than at its text:
// its name, the link it was read through, and whether it held still while it was read.
#pragma once

#include <string>
#include <vector>

#include "scanner/file_item.h"

namespace docferry::pipeline {

// Appends one line per problem to `text`, then what to do about them; returns the number of
// problems. Names are shown with their control characters escaped, wherever the text goes.
size_t CheckFileOrigins(const std::vector<scanner::FileItem>& files, bool allowOutsideLinks, std::string& text);

}  // namespace docferry::pipeline
