// Which document name each source file gets on the server, by the naming rule its kind follows
// (kinds/document_kinds.h): class files are named after the class their text declares, else
// after their folder path; DFI files after their folder path joined by "-"; a routine or
// include file whose header line names another routine is named by its header; every other
// source keeps its file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kinds/document_kinds.h"
#include "scanner/file_item.h"

namespace docferry::scanner {

// Which files are sources, and of which kind, is the kinds table's to say; these names stay
// here for the code that reads them as naming questions.
using kinds::IsSourceDocumentName;
using kinds::IsSupportedFile;
using kinds::PathExtension;

// The document name for a file at `path` (relative, "/" or backslash separated) with `content`.
std::string ResolveDocName(std::string_view path, std::string_view content);

// Upper-cased extension of a document name without its dot; "OTH" when empty.
std::string CategoryFromDocName(std::string_view docName);

// The class name declared in a class file's text, or "" when none is found before the end or
// before a line of 65,536 bytes or more.
std::string FindClassDeclaration(std::string_view content);

}  // namespace docferry::scanner
