// A failure's text as one line for a CI page's summary. Servers and gateways answer errors
// with whole HTML pages, whose first line ("<html>") says nothing; the summary keeps the text
// before the page and puts the page's title in its place, or its first plain text when it has
// no title. Text without markup keeps its first line.
#pragma once

#include <string>
#include <string_view>

namespace docferry::app {

std::string OneLineSummary(std::string_view text);

}  // namespace docferry::app
