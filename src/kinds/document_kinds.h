// The kinds of document a source folder holds, in one table: which files are of each kind, how
// a file is named on the server and where a pull places a new one, whether its content travels
// as text lines or as bytes, whether it is compiled, and which special rules apply to it. The
// scan, the GitLab sources, the watch, drift, pull, the unchanged check, the tests and JUnit ask
// this table rather than testing extensions themselves.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace docferry::kinds {

// How the content of a document travels in an upload and in the server's answers.
enum class ContentForm {
  TextLines,  // "enc":false, one JSON string per line
  Bytes,      // "enc":true, base64 pieces of the file's bytes
  TextOrBytes,  // text lines when the file is text (kinds/web_apps.h, TravelsAsText), else bytes
};

// How a file's path (and text) becomes the document's name. The rules themselves are the
// scanner's (scanner/naming.h); the table says which one applies.
enum class NameRule {
  FileName,          // the file's own name: rtn/util.mac is util.mac
  RoutineHeader,     // the file's name, unless its "ROUTINE name [Type=...]" header names another routine
  ClassDeclaration,  // the class its text declares, else its path below NameRoots joined by FolderJoiner
  PathBelowRoots,    // its path below NameRoots joined by FolderJoiner (DFI: dfi/A/B.dfi is A-B.dfi)
  WebPath,           // its web application's path, then its path below the application's folder
};

// Where a pull places a document that the tree lacks (pull/placement.h).
enum class PlaceRule {
  BesideSameExtension,  // in the folder that holds most of the tree's files of its extension
  PackageFolders,       // A.B.C.cls as A/B/C.cls under the folder of its package
  FoldersUnderPlaceRoot,  // the name split at FolderJoiner into folders under PlaceRoot: X-Y.dfi as dfi/X/Y.dfi
  WebFolder,              // its path below its web application, under the application's folder
};

struct DocumentKind {
  std::string_view Extension;     // lower case, dot included; files and documents of the kind end with it
  std::string_view ListCategory;  // the docnames category that lists it on the server: CLS, RTN, CSP or OTH
  ContentForm Form = ContentForm::TextLines;
  bool Compiled = true;  // named in the compile request once uploaded
  // When not empty, only documents with one of these extensions are compiled, whatever Compiled says.
  std::span<const std::string_view> CompiledExtensions;
  NameRule Naming = NameRule::FileName;
  // Folders that a name made from the path leaves out (the first that the path starts with,
  // compared without letter case), and what joins the remaining folders in the name.
  std::span<const std::string_view> NameRoots;
  char FolderJoiner = 0;
  PlaceRule Placement = PlaceRule::BesideSameExtension;
  std::string_view PlaceRoot;  // with FoldersUnderPlaceRoot
  // Compiling a persistent class appends a Storage member to the server's copy, which the
  // unchanged check then forgives when the local text has none.
  bool ServerAddsStorage = false;
  bool HoldsTestClasses = false;  // -test chooses its test classes among documents of this kind
  // The routine the server compiles a document into, named by compile messages: X.mac becomes
  // X.int. Empty when there is none (a class becomes numbered routines X.1.int, X.2.int, ...).
  std::string_view IntermediateExtension;
};

// Every kind of source, in the order the program names them to the user.
std::span<const DocumentKind> AllKinds();

// The kind of a file below a web application's folder (kinds/web_apps.h), whatever its
// extension: listed under CSP, text or bytes by its content, only its pages compiled.
const DocumentKind& WebFileKind();

// The extension of the last path element, dot included ("" when there is none). Both "/" and
// backslash end an element.
std::string_view PathExtension(std::string_view path);

// The kind of an extension, compared without letter case (a non-ASCII extension can still
// lower-case to a known one: U+0130 becomes "i"); nullptr when no kind has it.
const DocumentKind* KindOfExtension(std::string_view extension);

// The kind of a file at `path` (relative, "/" or backslash separated): a web file below a web
// application's folder, else by its extension; nullptr when the file is no source.
const DocumentKind* KindOfPath(std::string_view path);

// The kind of a document name: nullptr for a name no source file becomes. A namespace holds
// other kinds too (lookup tables, default settings, HL7 schemas, Studio exports, web files
// named by their URL path, whatever their extension); a web file is of a kind only below one
// of the run's web applications.
const DocumentKind* KindOfDocName(std::string_view docName);

// True when the file at `path` is a source of some kind.
bool IsSupportedFile(std::string_view path);

// True when a document of this name is of a kind a source file becomes.
bool IsSourceDocumentName(std::string_view docName);

// False when the document's kind is not compiled; a name of no kind is compiled.
bool IsCompiled(std::string_view docName);

// The kind whose documents are classes (named after the class their text declares).
const DocumentKind& ClassKind();

// The class name of a class document ("Demo.App.cls" gives "Demo.App"); empty when the name is
// no class document or has nothing before its extension.
std::string_view ClassNameOf(std::string_view docName);

// The document name of class `className`: "Demo.App" gives "Demo.App.cls".
std::string ClassDocName(std::string_view className);

// The source document of the intermediate routine `base` + ".int" that a compile message
// names: "X" gives "X.mac".
std::string IntermediateSourceName(std::string_view base);

// The extensions of every kind as words: ".cls, .mac, ... and .mvb".
std::string ExtensionsInWords();

}  // namespace docferry::kinds
