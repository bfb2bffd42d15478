// Where a pulled document that the tree lacks becomes a file: a path that the folder scan names
// back as that same document, laid out the way the tree already keeps its kind of document
// (classes under the folder of their package, routines beside the tree's other routines).
// Document names come from the server, so a name that would lead outside the folder, into a
// hidden folder or through a control character is refused, never placed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_item.h"
#include "util/error.h"

namespace docferry::pull {

// Where the tree keeps the documents of one package and kind, as its first such file shows.
struct PackagePlace {
  // The folder holding the first folder of the package path ("src/" when src/Demo/App/Main.cls
  // declares Demo.App.Main; "" is the folder itself), or, with asFileName, the folder holding
  // files named as their documents (rtn/Demo.Util.mac).
  std::string Root;
  bool AsFileName = false;
  bool DropsPercent = false;  // the path leaves out the name's leading "%": %IPM.Main in IPM/Main.cls
};

// What the tree's files say about its layout.
struct TreeLayout {
  // For each kind's extension (".cls") and package ("Demo", "Demo.App"), where the tree keeps
  // that package's documents of the kind.
  std::map<std::string, std::map<std::string, PackagePlace, std::less<>>, std::less<>> PackagePlaces;
  // For each lower-case extension (".mac"), the folder holding most files of it, e.g. "rtn/".
  std::map<std::string, std::string, std::less<>> FolderByExtension;
};

TreeLayout LayoutOf(const std::vector<scanner::FileItem>& files);

// Why a document name cannot be a file name at all; nothing when it can.
std::optional<std::string> UnsafeNameProblem(std::string_view docName);

// Why the text of class `docName` cannot be its file: it declares another class (with or without
// a package; the server would compile it as that class); nothing when it declares this one or none.
std::optional<std::string> DeclaredClassProblem(std::string_view docName, std::string_view text);

// The path, relative to the folder, for a new document `docName` whose text is `text` (UTF-8):
// where the tree keeps the nearest package of the same kind (its own, then its parents), laid
// out as that package's files are; failing that, a class A.B.C as A/B/C.cls, a DFI document
// X-Y.dfi as dfi/X/Y.dfi, any other source beside the tree's files of its type. Fails when the
// name is unsafe, the kind of document is not one a folder holds, or the scan would name the
// path as another document.
Result<std::string> PathForNewDocument(const TreeLayout& layout, std::string_view docName, std::string_view text);

}  // namespace docferry::pull
