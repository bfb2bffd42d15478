/*
 * Decides what kind of document a path, a document name or an extension stands for, and answers
 * the questions that follow from it. Each kind is a constant built at compile time; lookups return
 * pointers into that static data, so they stay valid for the whole run and can be compared by
 * address. Path and name lookups ask the web applications first and fall back to the extension, so
 * their answers depend on the applications having been set beforehand. The web file kind stands
 * outside the table, so the listing and extension lookups never yield it.
 */
#include "kinds/document_kinds.h"

#include <array>

#include "kinds/web_apps.h"
#include "util/text_case.h"

namespace docferry::kinds {
namespace {

// Folders a class file's path may start with that are no part of its package.
constexpr std::array<std::string_view, 4> kClassRoots = {"src/", "cls/", "classes/", "export/"};
// A DocumentKind holds spans over lists like this one, not copies, so the lists need static
// storage.
constexpr std::array<std::string_view, 3> kDfiRoots = {"dfi/", "src/dfi/", "export/"};

constexpr DocumentKind classKind() {
  DocumentKind kind{.Extension = ".cls", .ListCategory = "CLS"};
  kind.Naming = NameRule::ClassDeclaration;
  kind.NameRoots = kClassRoots;
  kind.FolderJoiner = '.';
  kind.Placement = PlaceRule::PackageFolders;
  kind.ServerAddsStorage = true;
  kind.HoldsTestClasses = true;
  return kind;
}

// Only .mac passes an intermediate extension; for the other routine kinds it stays empty, and
// IntermediateSourceName passes them over.
constexpr DocumentKind routineKind(std::string_view extension, NameRule naming,
                                   std::string_view intermediate = {}) {
  DocumentKind kind{.Extension = extension, .ListCategory = "RTN"};
  kind.Naming = naming;
  kind.IntermediateExtension = intermediate;
  return kind;
}

// The joiner serves both directions: naming joins folders with it and placement splits the name at
// it, so the two change together.
constexpr DocumentKind dfiKind() {
  DocumentKind kind{.Extension = ".dfi", .ListCategory = "OTH"};
  kind.Naming = NameRule::PathBelowRoots;
  kind.NameRoots = kDfiRoots;
  kind.FolderJoiner = '-';
  kind.Placement = PlaceRule::FoldersUnderPlaceRoot;
  kind.PlaceRoot = "dfi/";
  return kind;
}

// Everything else is the struct's default: text lines, compiled, named after the file, placed
// beside files of the same extension.
constexpr DocumentKind globalKind() { return DocumentKind{.Extension = ".gbl", .ListCategory = "OTH"}; }

constexpr std::array<std::string_view, 2> kWebPages = {".csp", ".csr"};

constexpr DocumentKind webFileKind() {
  DocumentKind kind{.Extension = "", .ListCategory = "CSP", .Form = ContentForm::TextOrBytes};
  kind.Compiled = false;  // static files; its pages are compiled (they become classes)
  kind.CompiledExtensions = kWebPages;
  kind.Naming = NameRule::WebPath;
  kind.Placement = PlaceRule::WebFolder;
  return kind;
}

// A named constant rather than a temporary, because KindOfPath and KindOfDocName hand out its
// address.
constexpr DocumentKind kWebFileKind = webFileKind();

// The order is the one messages list the extensions in.
constexpr std::array<DocumentKind, 8> kKinds = {
    classKind(),
    routineKind(".mac", NameRule::RoutineHeader, ".int"),
    routineKind(".inc", NameRule::RoutineHeader),
    dfiKind(),
    globalKind(),
    routineKind(".int", NameRule::RoutineHeader),
    routineKind(".bas", NameRule::FileName),
    routineKind(".mvb", NameRule::FileName),
};

}  // namespace

std::span<const DocumentKind> AllKinds() { return kKinds; }

const DocumentKind& WebFileKind() { return kWebFileKind; }

// Scans backwards, so the last dot wins and a dot in a folder name does not count: "a.b/readme"
// gives "". The index runs one past the character looked at, which lets the unsigned loop stop at
// 0.
std::string_view PathExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

const DocumentKind* KindOfExtension(std::string_view extension) {
  for (const DocumentKind& kind : kKinds) {
    if (LowersTo(extension, kind.Extension)) return &kind;
  }
  return nullptr;
}

// A web application's folder wins over the extension: a .cls file below one is a web file, not a
// class.
const DocumentKind* KindOfPath(std::string_view path) {
  if (WebAppOfPath(path) != nullptr) return &kWebFileKind;
  return KindOfExtension(PathExtension(path));
}

const DocumentKind* KindOfDocName(std::string_view docName) {
  if (WebAppOfDocName(docName) != nullptr) return &kWebFileKind;
  // Outside the web applications a name with a slash is no source, even when its extension is a
  // known one.
  if (docName.find('/') != std::string_view::npos) return nullptr;
  return KindOfPath(docName);
}

bool IsSupportedFile(std::string_view path) { return KindOfPath(path) != nullptr; }

bool IsSourceDocumentName(std::string_view docName) { return KindOfDocName(docName) != nullptr; }

// With an application at /csp/user, "/csp/user/menu.csp" is compiled and "/csp/user/app.js" is
// not.
bool IsCompiled(std::string_view docName) {
  const DocumentKind* kind = KindOfDocName(docName);
  if (kind != nullptr && !kind->CompiledExtensions.empty()) {
    for (std::string_view extension : kind->CompiledExtensions)
      if (LowersTo(PathExtension(docName), extension)) return true;
    return false;
  }
  return kind == nullptr || kind->Compiled;
}

// Relies on classKind() being the first entry of kKinds; reordering the table would break this and
// ClassNameOf.
const DocumentKind& ClassKind() { return kKinds[0]; }

std::string_view ClassNameOf(std::string_view docName) {
  if (docName.find('/') != std::string_view::npos) return {};  // a web file is never a class
  // Looks the extension up directly instead of through KindOfDocName, so the run's web
  // applications have no say here.
  const DocumentKind* kind = KindOfExtension(PathExtension(docName));
  if (kind != &ClassKind()) return {};
  return docName.substr(0, docName.size() - PathExtension(docName).size());
}

std::string ClassDocName(std::string_view className) {
  return std::string(className) + std::string(ClassKind().Extension);
}

std::string IntermediateSourceName(std::string_view base) {
  for (const DocumentKind& kind : kKinds) {
    // Takes the first kind that compiles into .int, which is .mac. Were there none, the base would
    // come back without an extension.
    if (kind.IntermediateExtension == ".int") return std::string(base) + std::string(kind.Extension);
  }
  return std::string(base);
}

std::string ExtensionsInWords() {
  std::string words;
  for (size_t i = 0; i < kKinds.size(); ++i) {
    // The last of the eight entries is joined with " and ", the ones between with a comma.
    if (i > 0) words += i + 1 == kKinds.size() ? " and " : ", ";
    words += kKinds[i].Extension;
  }
  return words;
}

}  // namespace docferry::kinds
