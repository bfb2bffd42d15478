/*
 * Collects into one report the problems that the gathered files show by themselves. Files are
 * grouped by document name to find names claimed twice, then each file's bad byte, if the scan
 * noted one, is put into words. CheckFileOrigins comes last, with the same text and the same
 * recordProblem callback, so its findings join the others. FileProblems is parallel to `files`,
 * while Text is in printing order.
 */
#include "pipeline/preflight.h"

#include <fmt/format.h>

#include <unordered_map>

#include "pipeline/file_checks.h"

namespace docferry::pipeline {

PreflightReport CheckBeforeUpload(const std::vector<scanner::FileItem>& files, scanner::SourceEncoding encoding,
                                  bool fromGitLab, bool allowOutsideLinks) {
  PreflightReport report;

  // Names in the order they first appear, each with every file that gives it, in walk order.
  std::unordered_map<std::string_view, size_t> slotOfName;
  // The map has no order of its own, so it holds only positions in this vector. Files named A, B,
  // A give {0, 2} and {1}. The map's keys view the DocName strings, so `files` must stay unchanged
  // meanwhile.
  std::vector<std::vector<size_t>> filesOfName;  // indexes into `files`
  for (size_t i = 0; i < files.size(); ++i) {
    auto [slot, added] = slotOfName.try_emplace(files[i].DocName, filesOfName.size());
    if (added) filesOfName.emplace_back();
    filesOfName[slot->second].push_back(i);
  }
  // Must be sized before the first recordProblem call, which indexes it directly.
  report.FileProblems.resize(files.size());
  // A file with two problems keeps the first in its record; both are printed.
  auto recordProblem = [&report](size_t index, std::string problem) {
    if (!report.FileProblems[index]) report.FileProblems[index] = std::move(problem);
  };
  size_t duplicates = 0;
  for (const auto& sameName : filesOfName) {
    if (sameName.size() < 2) continue;
    ++duplicates;
    std::string paths;
    for (size_t index : sameName) paths += (paths.empty() ? "" : ", ") + files[index].RelPath;
    std::string problem =
        fmt::format("Document {} would come from {} files: {}", files[sameName.front()].DocName, sameName.size(), paths);
    fmt::format_to(std::back_inserter(report.Text), "❌ {}\n", problem);
    // Each file of the group gets the same sentence, since none of them is the right one by
    // itself.
    for (size_t index : sameName) recordProblem(index, problem);
  }

  size_t badText = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const scanner::FileItem& item = files[i];
    if (!item.BadByteLine) continue;
    ++badText;
    std::string problem;
    if (encoding == scanner::SourceEncoding::Utf8) {
      problem = fmt::format("{} is not valid UTF-8: line {} holds the byte 0x{:02X}", item.RelPath, *item.BadByteLine,
                            item.BadByte);
    } else if (item.MarkedUtf8) {
      problem = fmt::format(
          "{} starts with the UTF-8 byte-order mark but is not valid UTF-8: line {} holds the byte 0x{:02X}; remove "
          "the mark if the file is kept in {}",
          item.RelPath, *item.BadByteLine, item.BadByte, scanner::SourceEncodingName(encoding));
    } else {
      problem = fmt::format("{}: line {} holds the byte 0x{:02X}, which has no character in {}", item.RelPath,
                            *item.BadByteLine, item.BadByte, scanner::SourceEncodingName(encoding));
    }
    // The text is formatted before the move in the next statement empties `problem`.
    fmt::format_to(std::back_inserter(report.Text), "❌ {}\n", problem);
    recordProblem(i, std::move(problem));
  }

  if (duplicates > 0) {
    fmt::format_to(std::back_inserter(report.Text),
                   "   The server keeps one text per document name. Name a narrower folder ({}) that holds only one "
                   "file for each name.\n",
                   fromGitLab ? "-gitlab-path" : "-dir");
  }
  if (badText > 0) {
    report.Text += encoding == scanner::SourceEncoding::Utf8
                       ? "   Save the files as UTF-8, or name the encoding they are kept in with -encoding latin1 or "
                         "-encoding cp1252.\n"
                       : "   Check those bytes in the files, or name another encoding with -encoding.\n";
  }
  // Duplicates count per name, not per file: three files for one name are one problem. A file that
  // shares its name and also holds a bad byte adds to both counts.
  report.Problems = duplicates + badText + CheckFileOrigins(files, allowOutsideLinks, report.Text, recordProblem);
  return report;
}

}  // namespace docferry::pipeline
