// Plain-text tables for standard output: columns padded to their widest cell, two blanks apart,
// the last column left unpadded. Widths count bytes, so cells are expected to be ASCII.
#pragma once

#include <string>
#include <vector>

namespace docferry {

// One line per row, each ended by "\n"; every row has the first row's number of cells.
std::string AlignedRows(const std::vector<std::vector<std::string>>& rows);

}  // namespace docferry
