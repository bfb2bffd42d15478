// Checks made on the gathered files before any server is contacted. Some problems can be seen
// from the files alone, and would otherwise end in a deploy that differs from the sources
// while the run reports success: two files giving the same document name (which one the
// server keeps would depend on timing), text that is not valid in its encoding (the server
// would store it damaged), a file name that is not valid UTF-8 or holds control characters,
// and a file that kept changing while it was read. A symbolic link that leads outside the
// folder is refused too: it would upload a file of this machine that the sources do not hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scanner/encoding.h"
#include "scanner/file_item.h"

namespace docferry::pipeline {

struct PreflightReport {
  size_t Problems = 0;
  std::string Text;  // one line per problem, then what to do about them; empty when all is well
  // One entry per file, in the files' order: its problem, or nothing.
  std::vector<std::optional<std::string>> FileProblems;
};

// `fromGitLab` picks the option named in the advice (-gitlab-path instead of -dir).
// `allowOutsideLinks`: files read through links that lead outside the folder are no problem.
PreflightReport CheckBeforeUpload(const std::vector<scanner::FileItem>& files, scanner::SourceEncoding encoding,
                                  bool fromGitLab, bool allowOutsideLinks = false);

}  // namespace docferry::pipeline
