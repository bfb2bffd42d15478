/*
 * Turns the -web-app texts into a list of application paths, each paired with one folder of the
 * tree. A piece of the comma-separated list is trimmed, split at its first "=", checked, given a
 * cleaned folder under the tree's prefix, and compared with the applications already accepted
 * before it joins them. The checks hand back an error text, or nothing for success. The first
 * error ends the parse and leaves the applications accepted before it in the list.
 */
#include "app/web_app_option.h"

#include <fmt/format.h>

#include "util/comma_list.h"
#include "util/quote.h"
#include "util/text_case.h"

namespace docferry::app {
namespace {

std::string refused(std::string_view value, std::string_view why) {
  return fmt::format("invalid value {} for flag -web-app: {}", Quote(value), why);
}

// The "/"-separated parts of `text`, empty ones included.
std::vector<std::string_view> segmentsOf(std::string_view text) {
  // The parts are views into `text`, which must outlive them. "a//b" gives "a", "" and "b"; an
  // empty text gives one empty part.
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    segments.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::optional<std::string> appPathProblem(std::string_view value, std::string_view path) {
  if (path.find('*') != std::string_view::npos || path.find('?') != std::string_view::npos)
    return refused(value, "name one web application by its path, such as /csp/user, not a pattern");
  if (!path.starts_with('/'))
    return refused(value, fmt::format("a web application's path starts with \"/\": write /{}", path));
  // The size test leaves a lone "/" to the loop below, which refuses it for its one empty part;
  // here the advice would be to write an empty path.
  if (path.size() > 1 && path.ends_with('/'))
    return refused(value, fmt::format("a web application's path has no \"/\" at its end: write {}",
                                      path.substr(0, path.size() - 1)));
  std::vector<std::string_view> segments = segmentsOf(path.substr(1));
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..")
      return refused(value, "a web application's path has no empty, \".\" or \"..\" part: write it as the server "
                            "names it, such as /csp/user");
  }
  return std::nullopt;
}

// The folder as a clean relative path ("" for the top of the tree); nothing when it leaves it.
std::optional<std::string> cleanFolder(std::string_view folder) {
  if (folder.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view segment : segmentsOf(folder)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." takes back the folder kept before it: "web/../js" becomes "js", while
      // "web/../../js" finds nothing left to take back and so leaves the tree.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  for (std::string_view segment : kept) clean += (clean.empty() ? "" : "/") + std::string(segment);
  return clean;
}

std::optional<std::string> addApp(std::string_view value, std::string_view treePrefix, std::vector<kinds::WebApp>& apps) {
  const size_t equals = value.find('=');
  const std::string_view path = value.substr(0, equals);
  if (auto problem = appPathProblem(value, path)) return problem;
  // The path check above has made sure that something follows the leading "/", so "/csp/user"
  // alone gives the folder "csp/user".
  std::string_view folderText = equals == std::string_view::npos ? path.substr(1) : value.substr(equals + 1);
  if (folderText.empty())
    return refused(value, "name the folder that holds the application's files after \"=\", or . for the whole tree");
  std::optional<std::string> folder = cleanFolder(folderText);
  if (!folder)
    return refused(value, fmt::format("the folder {} is not below the tree; name a folder inside -dir (or "
                                      "-gitlab-path), such as {}",
                                      Quote(folderText), path.substr(1)));
  std::optional<std::string> prefix = cleanFolder(treePrefix);
  // With the prefix "src/", the folder "web" becomes "src/web" and "." becomes "src". This comes
  // before the comparisons below because accepted applications hold their folders with the prefix.
  if (prefix && !prefix->empty()) *folder = folder->empty() ? *prefix : *prefix + "/" + *folder;
  for (const kinds::WebApp& other : apps) {
    // Paths are compared without regard to case, folders exactly: "/csp/User,/csp/user" is refused
    // as one application with two folders, "csp/User" and "csp/user".
    const bool samePath = ToLowerText(other.Path) == ToLowerText(path);
    if (samePath && other.Folder == *folder) return std::nullopt;  // named twice alike
    if (samePath)
      return refused(value, fmt::format("{} is named twice, with two folders: give each web application once",
                                        other.Path));
    // Equal folders alone are refused; one application's folder may lie inside another's.
    if (other.Folder == *folder)
      return refused(value, fmt::format("{} and {} would share the folder {}: give each web application a folder of "
                                        "its own with APP=FOLDER",
                                        other.Path, path, Quote(folder->empty() ? "." : *folder)));
  }
  apps.push_back(kinds::WebApp{std::string(path), std::move(*folder)});
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseWebApps(const std::vector<std::string>& occurrences, std::string_view treePrefix,
                                        std::vector<kinds::WebApp>& apps) {
  apps.clear();
  for (const std::string& occurrence : occurrences) {
    for (std::string_view piece : SplitCommaList(occurrence)) {
      std::string_view value = TrimBlanks(piece);
      // The error quotes the whole occurrence, since a blank piece would show the user nothing to
      // look for.
      if (value.empty())
        return refused(occurrence, "name web applications as a comma-separated list, such as /csp/user,/csp/app=web");
      if (auto problem = addApp(value, treePrefix, apps)) return problem;
    }
  }
  return std::nullopt;
}

}  // namespace docferry::app
