// What a gathering leaves out of the tree besides the sources it gives, so that the run can say
// it: the files of kinds docferry does not deploy, counted by extension, and which -exclude
// patterns left a file out. Hidden files and whatever lies in hidden folders are not counted as
// passed over (they are never sources), nor are excluded files (leaving them out was asked for).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_item.h"
#include "ui/printer.h"

namespace docferry::pipeline {

struct PipelineConfig;

// Files passed over, by extension: lower case, dot included, "" for a name without one.
using PassedOverCounts = std::map<std::string, int64_t>;

struct GatherNotes {
  PassedOverCounts PassedOver;
  std::set<std::string> UsedExcludes;  // the -exclude globs that left out at least one file

  // Counts the file at `path` (below the source root, "/" separated), which is of no kind the
  // run deploys, unless it or a folder on its way is hidden.
  void PassOver(std::string_view path);
};

// "1 .csp, 2 .js and 1 without extension"; the extensions in byte order.
std::string PassedOverInWords(const PassedOverCounts& passedOver);

// The number of files passed over.
int64_t PassedOverTotal(const PassedOverCounts& passedOver);

// One line on standard error for each -exclude glob that left out no file, naming it and, when
// the glob would match at another depth, the glob that would. `gathered`: the files the run
// took, whose paths show where the globs are matched from.
void SayUnusedExcludes(const PipelineConfig& config, const GatherNotes& notes,
                       const std::vector<scanner::FileItem>& gathered, ui::Printer& printer);

}  // namespace docferry::pipeline
