/*
 * Cuts a text at its commas and strips the ends of a piece; both return views into the caller's
 * text, which must outlive them.
 */
#include "util/comma_list.h"

namespace docferry {

std::vector<std::string_view> SplitCommaList(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // What follows the last comma is a piece too, so "a," gives "a" and "".
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace docferry
