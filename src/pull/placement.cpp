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

std::string_view fileNameOf(std::string_view relPath) {
  size_t slash = relPath.rfind('/');
  return slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
}

// The first `count` parts of a dotted name as folders, leaving out a leading "%" when asked.
std::string asFolders(const std::vector<std::string_view>& parts, size_t count, bool dropsPercent) {
  std::string path = join(parts, count, "/");
  if (dropsPercent && path.starts_with('%')) path.erase(0, 1);
  return path;
}

// How the path of one of the tree's files follows its document name: files named as their
// documents (routines only: a class file is named after its declaration), or package folders
// below some folder, with or without the name's leading "%" (src/cls/IPM/Main.cls for
// %IPM.Main.cls gives "src/cls/" without it); nothing when the path does not follow the name.
std::optional<PackagePlace> placeOf(const scanner::FileItem& file, const kinds::DocumentKind& kind,
                                    const std::vector<std::string_view>& parts) {
  if (kind.Placement == kinds::PlaceRule::BesideSameExtension && fileNameOf(file.RelPath) == file.DocName)
    return PackagePlace{folderOf(file.RelPath), true, false};
  std::string_view path = file.RelPath;
  path.remove_suffix(kinds::PathExtension(path).size());
  for (bool dropsPercent : {false, true}) {
    if (dropsPercent && !parts.front().starts_with('%')) break;
    const std::string asPath = asFolders(parts, parts.size(), dropsPercent);
    if (!path.ends_with(asPath)) continue;
    std::string_view root = path.substr(0, path.size() - asPath.size());
    if (!root.empty() && root.back() != '/') continue;
    return PackagePlace{std::string(root), false, dropsPercent};
  }
  return std::nullopt;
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

// Where the tree keeps the nearest package of `parts` (its own, then its parents) in documents
// of `kind`; nullptr when it keeps none of them.
const PackagePlace* nearestPackagePlace(const TreeLayout& layout, const kinds::DocumentKind& kind,
                                        const std::vector<std::string_view>& parts) {
  auto places = layout.PackagePlaces.find(kind.Extension);
  if (places == layout.PackagePlaces.end()) return nullptr;
  for (size_t depth = parts.size() - 1; depth >= 1; --depth) {
    auto found = places->second.find(join(parts, depth, "."));
    if (found != places->second.end()) return &found->second;
  }
  return nullptr;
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
    const std::string_view docExtension = kinds::PathExtension(file.DocName);
    const std::string extension = ToLowerText(docExtension);
    // A file whose own extension is another (a .mac file holding an include) shows nothing
    // about where the tree keeps its kind.
    if (kind->Placement != kinds::PlaceRule::FoldersUnderPlaceRoot &&
        LowersTo(kinds::PathExtension(file.RelPath), kind->Extension)) {
      const std::string_view stem = std::string_view(file.DocName).substr(0, file.DocName.size() - docExtension.size());
      std::vector<std::string_view> parts = split(stem, '.');
      if (parts.size() > 1) {
        if (std::optional<PackagePlace> place = placeOf(file, *kind, parts)) {
          auto& places = layout.PackagePlaces[std::string(kind->Extension)];
          for (size_t depth = 1; depth < parts.size(); ++depth) places.emplace(join(parts, depth, "."), *place);
        }
      }
    }
    if (kind->Placement == kinds::PlaceRule::BesideSameExtension) {
      const std::string folder = folderOf(file.RelPath);
      if (folderCounts[extension][folder]++ == 0) folderOrder[extension].push_back(folder);
    }
  }
  for (const auto& [extension, order] : folderOrder) {
    const auto& counts = folderCounts[extension];
    std::string best = order.front();
    for (const std::string& folder : order)
      if (counts.at(folder) > counts.at(best)) best = folder;
    layout.FolderByExtension.emplace(extension, best);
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
  // In order of preference; the first that the scan names back as the document is taken.
  std::vector<std::string> candidates;
  if (kind->Placement == kinds::PlaceRule::FoldersUnderPlaceRoot) {
    std::vector<std::string_view> parts = split(stem, kind->FolderJoiner);
    if (auto problem = badSegment(parts, docName)) return Fail(*problem);
    candidates.push_back(std::string(kind->PlaceRoot) + join(parts, parts.size(), "/") + std::string(extension));
  } else {
    std::vector<std::string_view> parts = split(stem, '.');
    std::optional<std::string> problem = badSegment(parts, docName);
    if (problem && kind->Placement == kinds::PlaceRule::PackageFolders) return Fail(*problem);
    if (const PackagePlace* place = problem ? nullptr : nearestPackagePlace(layout, *kind, parts)) {
      candidates.push_back(place->AsFileName ? place->Root + std::string(docName)
                                             : place->Root + asFolders(parts, parts.size(), place->DropsPercent) +
                                                   std::string(extension));
    }
    if (kind->Placement == kinds::PlaceRule::PackageFolders) {
      candidates.push_back(join(parts, parts.size(), "/") + std::string(extension));
    } else {
      auto found = layout.FolderByExtension.find(ToLowerText(extension));
      candidates.push_back((found == layout.FolderByExtension.end() ? "" : found->second) + std::string(docName));
    }
  }
  for (const std::string& path : candidates)
    if (scanner::ResolveDocName(path, text) == docName) return path;
  const std::string& path = candidates.front();
  return Fail(fmt::format("a file at {} would be read back as {}, not as this document, and no other path is "
                          "named after it",
                          path, scanner::ResolveDocName(path, text)));
}

}  // namespace docferry::pull
