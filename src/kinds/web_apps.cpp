/*
 * Keeps the run's web applications in one process-wide list and translates between files of the
 * tree and the URL-style names of their documents. The two lookups pick the application with the
 * longest matching folder or path, and WebDocName and WebFilePath then convert a path or name that
 * lies below that application. The lookups return pointers into the list and nothing here locks
 * it, so replacing the list while a pointer or a reading thread is alive would break them.
 */
#include "kinds/web_apps.h"

#include <array>

#include "kinds/document_kinds.h"
#include "util/text_case.h"
#include "util/utf8.h"

namespace docferry::kinds {
namespace {

std::vector<WebApp>& runApps() {
  static std::vector<WebApp> apps;
  return apps;
}

// Extensions of web files that are text when their bytes are UTF-8.
constexpr std::array<std::string_view, 17> kTextExtensions = {
    ".csp", ".csr", ".html", ".htm", ".js", ".mjs", ".css", ".json", ".map",
    ".xml", ".xsl", ".xslt", ".svg", ".txt", ".md", ".csv", ".xhtml"};

bool oneOf(std::string_view extension, auto& list) {
  for (std::string_view known : list)
    if (LowersTo(extension, known)) return true;
  return false;
}

// True when `text` lies below the folder `prefix` ("" is the top, holding everything); letters
// compared without case when `ignoreCase`.
bool startsWithFolder(std::string_view text, std::string_view prefix, bool ignoreCase) {
  if (prefix.empty()) return true;
  // The text must be longer than the prefix, which also keeps the index in range, and the next
  // character must be a slash. So "csp/username/a.js" is not below "csp/user": the character at
  // index 8 is "n".
  if (text.size() <= prefix.size() || text[prefix.size()] != '/') return false;
  std::string_view head = text.substr(0, prefix.size());
  return ignoreCase ? ToLowerText(head) == ToLowerText(prefix) : head == prefix;
}

}  // namespace

void SetWebApps(std::vector<WebApp> apps) { runApps() = std::move(apps); }

const std::vector<WebApp>& WebApps() { return runApps(); }

const WebApp* WebAppOfPath(std::string_view relPath) {
  if (runApps().empty()) return nullptr;
  std::string slashed(relPath);
  // Folder is written with "/", so a path with backslashes has to be converted before comparing.
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const WebApp* deepest = nullptr;
  for (const WebApp& app : runApps()) {
    // Folders are matched with letter case, URL paths in WebAppOfDocName without it.
    if (!startsWithFolder(slashed, app.Folder, false)) continue;
    // An application at the top has a folder of length 0, so it is kept only until a deeper match
    // turns up. Of two equal folders the first stays.
    if (deepest == nullptr || app.Folder.size() > deepest->Folder.size()) deepest = &app;
  }
  return deepest;
}

const WebApp* WebAppOfDocName(std::string_view docName) {
  if (runApps().empty() || docName.empty()) return nullptr;
  // Path begins with "/", so a name given without one gets it here before the comparison.
  std::string name = docName.starts_with('/') ? std::string(docName) : "/" + std::string(docName);
  const WebApp* deepest = nullptr;
  for (const WebApp& app : runApps()) {
    if (!startsWithFolder(name, app.Path, true)) continue;
    if (deepest == nullptr || app.Path.size() > deepest->Path.size()) deepest = &app;
  }
  return deepest;
}

std::string WebDocName(const WebApp& app, std::string_view relPath) {
  // Expects a path below the app's folder; substr throws when it is too short. The extra 1 skips
  // the separator: for folder "web", "web/js/a.js" is cut at 4 and leaves "js/a.js".
  std::string below(relPath.substr(app.Folder.empty() ? 0 : app.Folder.size() + 1));
  for (char& c : below)
    if (c == '\\') c = '/';
  return app.Path + "/" + below;
}

std::optional<std::string> WebFilePath(const WebApp& app, std::string_view docName) {
  std::string_view name = docName.starts_with('/') ? docName.substr(1) : docName;
  // For path "/csp/user" (9 characters), "csp/user/js/a.js" is cut at 8 and leaves "/js/a.js". The
  // prefix itself is not compared, so the caller must pass the app that WebAppOfDocName found for
  // this name.
  std::string_view below = name.substr(app.Path.size() - 1);  // after the app's path, less its leading "/"
  if (!below.starts_with('/')) return std::nullopt;
  below.remove_prefix(1);
  size_t start = 0;
  // The "<=" gives a trailing slash one more, empty segment, so "js/" is refused.
  while (start <= below.size()) {
    size_t end = below.find('/', start);
    if (end == std::string_view::npos) end = below.size();
    std::string_view segment = below.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos)
      return std::nullopt;
    start = end + 1;
  }
  return app.Folder.empty() ? std::string(below) : app.Folder + "/" + std::string(below);
}

bool TravelsAsText(std::string_view path, std::string_view bytes) {
  if (!oneOf(PathExtension(path), kTextExtensions)) return false;
  if (bytes.starts_with("\xEF\xBB\xBF")) return false;
  // NUL is valid UTF-8, so the encoding check alone would let it through.
  return bytes.find('\0') == std::string_view::npos && IsValidUtf8(bytes);
}

}  // namespace docferry::kinds
