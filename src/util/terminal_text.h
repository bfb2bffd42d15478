// Text that came from outside the program (a server's answer, a file or repository path) shown
// on a terminal: control characters in it could move the cursor, erase lines or retitle the
// window, so they are shown as escapes the way `ls` shows such file names.
#pragma once

#include <string>
#include <string_view>

namespace docferry {

// ESC, CR, BEL, newline and every other C0 control and DEL become "\xHH"; C1 controls written
// in UTF-8 become "\u00HH"; bytes that are not valid UTF-8 become "\xHH". All else is unchanged.
std::string EscapeControls(std::string_view text);

// True when EscapeControls would change the text.
bool HasControlsOrInvalidUtf8(std::string_view text);

}  // namespace docferry
