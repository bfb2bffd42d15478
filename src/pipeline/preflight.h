// Checks made on the gathered files before any server is contacted. Two problems can be seen
// from the files alone, and both would otherwise end in a deploy that differs from the
// sources while the run reports success: two files giving the same document name (which one
// the server keeps would depend on timing), and text that is not valid in its encoding (the
// server would store it damaged).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scanner/encoding.h"
#include "scanner/file_item.h"

namespace docferry::pipeline {

struct PreflightReport {
  size_t problems = 0;
  std::string text;  // one line per problem, then what to do about them; empty when all is well
  // One entry per file, in the files' order: its problem, or nothing.
  std::vector<std::optional<std::string>> fileProblems;
};

// `fromGitLab` picks the option named in the advice (-gitlab-path instead of -dir).
PreflightReport CheckBeforeUpload(const std::vector<scanner::FileItem>& files, scanner::SourceEncoding encoding,
                                  bool fromGitLab);

}  // namespace docferry::pipeline
