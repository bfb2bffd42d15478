// Double-quoted rendering of a text for messages and the option listing, so that blanks,
// control characters and bytes that are not UTF-8 stay visible.
#pragma once

#include <string>
#include <string_view>

namespace docferry {

// Wraps text in double quotes. \ and " are escaped; \a \b \f \n \r \t \v use their short forms;
// a byte that is not part of valid UTF-8 becomes \xNN; other control characters become \xNN
// (below U+0080) or \uNNNN / \UNNNNNNNN; printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII blank) are kept as they are.
std::string Quote(std::string_view text);

}  // namespace docferry
