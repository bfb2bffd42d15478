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
  std::vector<std::vector<const scanner::FileItem*>> filesOfName;
  for (const scanner::FileItem& item : files) {
    auto [slot, added] = slotOfName.try_emplace(item.DocName, filesOfName.size());
    if (added) filesOfName.emplace_back();
    filesOfName[slot->second].push_back(&item);
  }
  size_t duplicates = 0;
  for (const auto& sameName : filesOfName) {
    if (sameName.size() < 2) continue;
    ++duplicates;
    std::string paths;
    for (const scanner::FileItem* item : sameName) paths += (paths.empty() ? "" : ", ") + item->RelPath;
    fmt::format_to(std::back_inserter(report.text), "❌ Document {} would come from {} files: {}\n",
                   sameName.front()->DocName, sameName.size(), paths);
  }

  size_t badText = 0;
  for (const scanner::FileItem& item : files) {
    if (!item.BadByteLine) continue;
    ++badText;
    if (encoding == scanner::SourceEncoding::Utf8) {
      fmt::format_to(std::back_inserter(report.text), "❌ {} is not valid UTF-8: line {} holds the byte 0x{:02X}\n",
                     item.RelPath, *item.BadByteLine, item.BadByte);
    } else {
      fmt::format_to(std::back_inserter(report.text), "❌ {}: line {} holds the byte 0x{:02X}, which has no character in {}\n",
                     item.RelPath, *item.BadByteLine, item.BadByte, scanner::SourceEncodingName(encoding));
    }
  }

  if (duplicates > 0) {
    fmt::format_to(std::back_inserter(report.text),
                   "   The server keeps one text per document name. Name a narrower folder ({}) that holds only one "
                   "file for each name.\n",
                   fromGitLab ? "-gitlab-path" : "-dir");
  }
  if (badText > 0) {
    report.text += encoding == scanner::SourceEncoding::Utf8
                       ? "   Save the files as UTF-8, or name the encoding they are kept in with -encoding latin1 or "
                         "-encoding cp1252.\n"
                       : "   Check those bytes in the files, or name another encoding with -encoding.\n";
  }
  report.problems = duplicates + badText + CheckFileOrigins(files, allowOutsideLinks, report.text);
  return report;
}

}  // namespace docferry::pipeline
