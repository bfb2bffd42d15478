// Percent-escaping for the two places outside text enters a URL: one path segment, and one
// query value. Both escape byte by byte, so any byte sequence is safe to pass.
#pragma once

#include <string>
#include <string_view>

namespace docferry {

// Keeps A-Z a-z 0-9 and - . _ ~ $ & + : = @; every other byte becomes %XX (so "/" is %2F).
std::string EscapePathSegment(std::string_view value);

// A path of several segments: each escaped as above, the "/" between them kept.
std::string EscapePathSegments(std::string_view value);

// Keeps A-Z a-z 0-9 and - . _ ~; a blank becomes "+", every other byte %XX.
std::string EscapeQueryComponent(std::string_view value);

}  // namespace docferry
