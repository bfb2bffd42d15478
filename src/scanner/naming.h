// Which files are ObjectScript sources and which document name each one gets on the server.
// Class files are named after the class their text declares, else after their folder path;
// DFI files after their folder path joined by "-"; a routine or include file whose header line
// names another routine is named by its header; every other source keeps its file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_item.h"

namespace docferry::scanner {

// The extension of the last path element, dot included ("" when there is none). Both "/" and
// backslash end an element.
std::string_view PathExtension(std::string_view path);

// True when the lower-cased extension is one of .cls .mac .inc .dfi .gbl .int .bas .mvb.
bool IsSupportedFile(std::string_view path);

// True when a document of this name is of a kind a source file becomes: a supported extension,
// and no "/" (a web file is named by its URL path, whatever its extension). A namespace holds
// other kinds too (lookup tables, default settings, HL7 schemas, Studio exports, web files).
bool IsSourceDocumentName(std::string_view docName);

// The document name for a file at `path` (relative, "/" or backslash separated) with `content`.
std::string ResolveDocName(std::string_view path, std::string_view content);

// Upper-cased extension of a document name without its dot; "OTH" when empty.
std::string CategoryFromDocName(std::string_view docName);

// The class name declared in a class file's text, or "" when none is found before the end or
// before a line of 65,536 bytes or more.
std::string FindClassDeclaration(std::string_view content);

}  // namespace docferry::scanner
