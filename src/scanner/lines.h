// Splitting a file's bytes into lines: "\r\n", lone "\r" and "\n" all end a line, and the
// empty piece after a final line end is no line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_item.h"

namespace docferry::scanner {

// The lines as places in `content`; empty content gives no lines.
std::vector<LineSpan> SplitLines(std::string_view content);

// The lines as texts.
std::vector<std::string> ToLines(std::string_view content);

}  // namespace docferry::scanner
