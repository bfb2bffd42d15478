/*
 * Counts the files a gathering passed over by extension, puts the counts into words and warns of
 * exclude globs that left nothing out. The notes are filled while files are gathered, so the
 * wording and the warnings make sense only afterwards.
 */
#include "pipeline/gather_notes.h"

#include <fmt/format.h>

#include "kinds/document_kinds.h"
#include "pipeline/pipeline.h"
#include "util/text_case.h"

namespace docferry::pipeline {
namespace {

// Looks at the first character of each part between slashes: "src/.git/x" is hidden, "a.b/c" is
// not.
bool onHiddenPath(std::string_view path) {
  size_t start = 0;
  while (start < path.size()) {
    if (path[start] == '.') return true;
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Where the globs are matched from, for the message.
std::string matchedBelow(const PipelineConfig& config) {
  if (config.Source() == SourceKind::Folder) return fmt::format("the folder {}", config.Directory);
  if (config.GitLabPath.empty()) return "the repository's root";
  return fmt::format("-gitlab-path {}", config.GitLabPath);
}

}  // namespace

void GatherNotes::PassOver(std::string_view path) {
  if (onHiddenPath(path)) return;
  std::string_view extension = kinds::PathExtension(path);
  // A name ending in a dot counts as having no extension. Lower case then puts ".TXT" and ".txt"
  // under one key.
  if (extension == ".") extension = "";
  ++PassedOver[ToLowerText(extension)];
}

// Files without extension come last, as in "3 .md, 1 .txt and 2 without extension". No counts give
// an empty text.
std::string PassedOverInWords(const PassedOverCounts& passedOver) {
  std::vector<std::string> parts;
  for (const auto& [extension, count] : passedOver)
    if (!extension.empty()) parts.push_back(fmt::format("{} {}", count, extension));
  if (auto none = passedOver.find(""); none != passedOver.end())
    parts.push_back(fmt::format("{} without extension", none->second));
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

int64_t PassedOverTotal(const PassedOverCounts& passedOver) {
  int64_t total = 0;
  for (const auto& [extension, count] : passedOver) total += count;
  return total;
}

// Needs the notes of the finished gathering, because a glob not yet noted as used is reported.
void SayUnusedExcludes(const PipelineConfig& config, const GatherNotes& notes,
                       const std::vector<scanner::FileItem>& gathered, ui::Printer& printer) {
  for (const std::string& glob : config.Exclude.Globs) {
    if (notes.UsedExcludes.contains(glob)) continue;
    // The usual slip: a glob written from a folder further down than the one the paths start at.
    const std::string anyDepth = glob.starts_with("**/") ? glob : "**/" + glob;
    // GitLab paths are matched from below -gitlab-path, so the trial match has to start there too.
    const std::string_view root =
        config.Source() == SourceKind::Folder ? std::string_view() : std::string_view(config.GitLabPath);
    int64_t wouldMatch = 0;
    for (const scanner::FileItem& file : gathered)
      wouldMatch += scanner::MatchesPathGlob(anyDepth, scanner::BelowRoot(file.RelPath, root));
    const std::string hint =
        wouldMatch > 0 && anyDepth != glob
            ? fmt::format("'{}' would leave out {} file(s)", anyDepth, wouldMatch)
            : "check its folders and extension (* and ? stay within a folder name, ** spans folders)";
    printer.Err(printer.ForErr(
        fmt::format("⚠️  -exclude '{}' left out no file: paths are matched from {}; {}.\n", glob, matchedBelow(config), hint)));
  }
}

}  // namespace docferry::pipeline
