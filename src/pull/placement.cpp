#include "pull/placement.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "kinds/document_kinds.h"
#include "kinds/web_apps.h"
#include "scanner/naming.h"
#include "util/quote.h"
#include "util/text_case.h"

namespace docferry::pull {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string_view>& parts, size_t count, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::string folderOf(std::string_view relPath) {
  size_t slash = relPath.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(relPath.substr(0, slash + 1));
}

// The folder that holds the package path of a class file whose path follows its name
// (src/Demo/App.cls for Demo.App.cls gives "src/"); nothing when the path does not follow it.
std::optional<std::string> classRoot(const scanner::FileItem& file) {
  std::string_view name = kinds::ClassNameOf(file.DocName);
  std::string_view path = file.RelPath;
  path.remove_suffix(kinds::PathExtension(path).size());
  std::string asPath(name);
  for (char& c : asPath) c = c == '.' ? '/' : c;
  if (!path.ends_with(asPath)) return std::nullopt;
  std::string_view root = path.substr(0, path.size() - asPath.size());
  if (!root.empty() && root.back() != '/') return std::nullopt;
  return std::string(root);
}

// Segments of a dotted or dashed name that could not stand as folder or file names.
std::optional<std::string> badSegment(const std::vector<std::string_view>& segments, std::string_view docName) {
  for (std::string_view segment : segments) {
    if (segment.empty())
      return fmt::format("the name {} has an empty part, which cannot be a folder name", Quote(docName));
    if (segment.front() == '.')
      return fmt::format("the name {} has a part starting with a dot, which would be a hidden folder", Quote(docName));
  }
  return std::nullopt;
}

// A web file goes below its application's folder, by its path below the application; a name
// that would lead out of that folder, or to a file the scan passes over, is refused.
Result<std::string> pathForWebFile(const kinds::WebApp& app, std::string_view docName, std::string_view text) {
  std::optional<std::string> path = kinds::WebFilePath(app, docName);
  const std::string folder = app.Folder.empty() ? "the top of the folder" : Quote(app.Folder);
  if (!path)
    return Fail(fmt::format("the name {} has an empty, \".\" or \"..\" part or a backslash, so its file would not "
                            "stay in {}, the folder of web application {}; rename it on the server or narrow -pull",
                            Quote(docName), folder, app.Path));
  for (std::string_view segment : split(*path, '/'))
    if (std::optional<std::string> problem = UnsafeNameProblem(segment)) return Fail(*problem);
  const std::string namedBack = scanner::ResolveDocName(*path, text);
  if (namedBack != docName)
    return Fail(fmt::format("a file at {} would be read back as {}, not as this document; check the letter case of "
                            "-web-app, or narrow -pull",
                            *path, namedBack));
  return *path;
}

}  // namespace

TreeLayout LayoutOf(const std::vector<scanner::FileItem>& files) {
  TreeLayout layout;
  std::map<std::string, std::map<std::string, size_t>, std::less<>> folderCounts;  // extension -> folder -> files
  std::map<std::string, std::vector<std::string>, std::less<>> folderOrder;      // first-seen order, for ties
  for (const scanner::FileItem& file : files) {
    const kinds::DocumentKind* kind = kinds::KindOfDocName(file.DocName);
    if (kind == nullptr) continue;
    const std::string extension = ToLowerText(kinds::PathExtension(file.DocName));
    if (kind->Placement == kinds::PlaceRule::PackageFolders) {
      std::optional<std::string> root = classRoot(file);
      if (!root) continue;
      std::vector<std::string_view> parts = split(kinds::ClassNameOf(file.DocName), kind->FolderJoiner);
      for (size_t depth = 1; depth < parts.size(); ++depth) layout.classRoots.emplace(join(parts, depth, "."), *root);
    } else if (kind->Placement == kinds::PlaceRule::BesideSameExtension) {
      const std::string folder = folderOf(file.RelPath);
      if (folderCounts[extension][folder]++ == 0) folderOrder[extension].push_back(folder);
    }
  }
  for (const auto& [extension, order] : folderOrder) {
    const auto& counts = folderCounts[extension];
    std::string best = order.front();
    for (const std::string& folder : order)
      if (counts.at(folder) > counts.at(best)) best = folder;
    layout.folderByExtension.emplace(extension, best);
  }
  return layout;
}

std::optional<std::string> UnsafeNameProblem(std::string_view docName) {
  if (docName.empty()) return "the server listed a document without a name";
  for (unsigned char c : docName) {
    if (c < 0x20 || c == 0x7F)
      return fmt::format("the name {} holds a control character, which no file name should", Quote(docName));
    if (c == '/' || c == '\\')
      return fmt::format("the name {} holds a path separator, so it could lead outside the folder", Quote(docName));
  }
  if (docName == "." || docName == ".." || docName.starts_with("."))
    return fmt::format("the name {} would be a hidden or special file", Quote(docName));
  return std::nullopt;
}

std::optional<std::string> DeclaredClassProblem(std::string_view docName, std::string_view text) {
  const std::string_view extension = kinds::PathExtension(docName);
  if (kinds::KindOfExtension(extension) != &kinds::ClassKind()) return std::nullopt;
  // The first line that declares a class, whatever its name looks like.
  static const RE2 declaration(R"((?im)^[ \t]*Class[ \t]+([A-Za-z0-9_%.]+))");
  std::string declared;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), declaration, &declared)) return std::nullopt;
  const std::string_view className = docName.substr(0, docName.size() - extension.size());
  if (declared == className) return std::nullopt;
  return fmt::format("its text declares class {}, not {}, so its file would hold another class; correct the "
                     "declaration on the server, or narrow -pull",
                     Quote(declared), Quote(className));
}

Result<std::string> PathForNewDocument(const TreeLayout& layout, std::string_view docName, std::string_view text) {
  if (const kinds::WebApp* app = kinds::WebAppOfDocName(docName)) return pathForWebFile(*app, docName, text);
  if (std::optional<std::string> problem = UnsafeNameProblem(docName)) return Fail(*problem);
  const std::string_view extension = kinds::PathExtension(docName);
  const kinds::DocumentKind* kind = kinds::KindOfExtension(extension);
  if (kind == nullptr) {
    return Fail(fmt::format("a folder of sources holds no {} documents (only {} files); narrow -pull to leave it out",
                            extension.empty() ? "extensionless" : std::string(extension),
                            kinds::ExtensionsInWords()));
  }
  const std::string_view stem = docName.substr(0, docName.size() - extension.size());
  std::string path;
  if (kind->Placement == kinds::PlaceRule::PackageFolders) {
    std::vector<std::string_view> parts = split(stem, kind->FolderJoiner);
    if (auto problem = badSegment(parts, docName)) return Fail(*problem);
    std::string root;
    for (size_t depth = parts.size() - 1; depth >= 1; --depth) {
      auto found = layout.classRoots.find(join(parts, depth, "."));
      if (found != layout.classRoots.end()) {
        root = found->second;
        break;
      }
    }
    path = root + join(parts, parts.size(), "/") + std::string(extension);
  } else if (kind->Placement == kinds::PlaceRule::FoldersUnderPlaceRoot) {
    std::vector<std::string_view> parts = split(stem, kind->FolderJoiner);
    if (auto problem = badSegment(parts, docName)) return Fail(*problem);
    path = std::string(kind->PlaceRoot) + join(parts, parts.size(), "/") + std::string(extension);
  } else {
    auto found = layout.folderByExtension.find(ToLowerText(extension));
    path = (found == layout.folderByExtension.end() ? "" : found->second) + std::string(docName);
  }
  const std::string namedBack = scanner::ResolveDocName(path, text);
  if (namedBack != docName) {
    return Fail(fmt::format("a file at {} would be read back as {}, not as this document, and no other path is "
                            "named after it",
                            path, namedBack));
  }
  return path;
}

}  // namespace docferry::pull
