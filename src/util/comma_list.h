// The lists our options take: values separated by commas ("Demo.*.cls,Demo*.mac").
#pragma once

#include <string_view>
#include <vector>

namespace docferry {

// The pieces between the commas, as written (empty pieces kept, so that a caller can refuse
// them): "a,,b" gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string_view> SplitCommaList(std::string_view text);

// `text` without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

}  // namespace docferry
