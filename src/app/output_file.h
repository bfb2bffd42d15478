// The files a run writes for CI (the JSON report, the JUnit report): their path is checked
// before the run, so a bad one is told at once, and each is written whole to a temporary file
// beside it and renamed over it, so a reader never sees half a file.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace docferry::app {

// Fails when `path` could not be written (its folder is missing or not writable, or it is a
// folder). `what` names the file in the messages: "report", "JUnit report".
Result<void> CheckOutputPath(const std::string& path, std::string_view what);

Result<void> WriteFileAtomically(const std::string& path, std::string_view text, std::string_view what);

}  // namespace docferry::app
