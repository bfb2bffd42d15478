// Which test classes a run sends to the server: the classes of the tree whose class name
// matches one of the user's patterns (the same rules as pruning's: `*` any run of characters,
// `?` exactly one, the whole name, case-sensitive). A pattern that matches no class is an
// error, so that a typo cannot turn a test job green by running nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_item.h"
#include "util/error.h"

namespace docferry::pipeline {

// Reads a comma-separated list of class-name patterns ("Demo.Tests.*,Other.Test?"), blanks
// around each trimmed. Refuses an empty list or an empty pattern; the error's message is the
// whole option-error text.
Result<std::vector<std::string>> ParseTestPatterns(std::string_view text);

// The class names (without ".cls") of `items` that some pattern matches, sorted and each once.
// Fails, naming every pattern that matches no class of the tree, before anything is sent.
Result<std::vector<std::string>> SelectTestClasses(const std::vector<scanner::FileItem>& items,
                                                   const std::vector<std::string>& patterns);

}  // namespace docferry::pipeline
