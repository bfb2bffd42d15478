/*
 * Lays out a table in two passes: one finds the widest cell of each column, the next writes the
 * padded cells.
 */
#include "util/aligned_rows.h"

#include <algorithm>

namespace docferry {

std::string AlignedRows(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return "";
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string text;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      text += row[c];
      // In a column 5 wide, "abc" is followed by 5 - 3 + 2 = 4 blanks.
      if (c + 1 < row.size()) text += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    text += "\n";
  }
  return text;
}

}  // namespace docferry
