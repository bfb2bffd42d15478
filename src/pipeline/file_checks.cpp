/*
 * Turns what gathering noted about each file into problem lines, a count and advice. It works only
 * from the file items, and a return of zero means nothing was added to the text.
 */
#include "pipeline/file_checks.h"

#include <fmt/format.h>

#include <functional>

#include "util/terminal_text.h"
#include "util/utf8.h"

namespace docferry::pipeline {

size_t CheckFileOrigins(const std::vector<scanner::FileItem>& files, bool allowOutsideLinks, std::string& text,
                        const std::function<void(size_t, std::string)>& onProblem) {
  size_t badNames = 0, outsideLinks = 0, changing = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const scanner::FileItem& item = files[i];
    // The text gets a marked line, while the callback gets the bare problem with the file's index.
    // The callback may be empty. The string is moved last, after it was formatted.
    auto tell = [&](std::string problem) {
      fmt::format_to(std::back_inserter(text), "❌ {}\n", problem);
      if (onProblem) onProblem(i, std::move(problem));
    };
    const std::string shown = EscapeControls(item.RelPath);
    // Tested first, with the control check as its alternative, so a name is counted once at most.
    if (!IsValidUtf8(item.RelPath)) {
      ++badNames;
      tell(fmt::format("The file name {} is not valid UTF-8", shown));
    } else if (HasControlsOrInvalidUtf8(item.RelPath)) {
      ++badNames;
      tell(fmt::format("The file name {} holds a control character", shown));
    }
    // The checks are independent: a file with a bad name, an outside link and unsteady content
    // counts as 3.
    if (item.OutsideLink && !allowOutsideLinks) {
      ++outsideLinks;
      tell(fmt::format("{} is a symbolic link to {}, which leads outside the folder, to {}", shown,
                       EscapeControls(item.OutsideLink->Text), EscapeControls(item.OutsideLink->RealPath)));
    }
    if (item.KeptChanging) {
      ++changing;
      tell(fmt::format("{} changed while it was read, each time it was read", shown));
    }
  }
  // Advice comes once per kind of problem, after all the lines.
  if (badNames > 0) {
    text +=
        "   Rename these files: a document name is text, and the server would store such a name damaged or show "
        "control characters.\n";
  }
  if (outsideLinks > 0) {
    text +=
        "   Links are read only when what they lead to lies inside the folder, so that a link in a repository cannot "
        "upload other files of this machine. Copy the file into the folder, or give -allow-outside-links if these "
        "links are meant.\n";
  }
  if (changing > 0) text += "   Something is writing these files: run again once it is done.\n";
  return badNames + outsideLinks + changing;
}

}  // namespace docferry::pipeline
