// One gathered source file, ready for upload: where it came from, the document name it gets on
// the server, and its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kinds/document_kinds.h"
#include "scanner/encoding.h"

namespace docferry::scanner {

// One line of a file, kept as a place inside the file's bytes. Lines never hold their line
// ends, so every line is one contiguous run of the raw bytes; keeping places instead of copies
// holds each file in memory once.
struct LineSpan {
  size_t Offset = 0;
  size_t Size = 0;
};

struct FileItem {
  std::string RelPath;   // relative to the folder scanned (or the repository path), "/" separated
  std::string DocName;   // the name the IRIS server stores the document under
  std::string Category;  // upper-case extension of DocName, "OTH" when it has none
  std::vector<LineSpan> Content;  // the lines, without terminators, as places in RawBytes
  // How the content travels: as the lines above, or as RawBytes themselves (then the bytes as
  // read, and no lines).
  kinds::ContentForm Form = kinds::ContentForm::TextLines;
  // The text as uploaded: the bytes as read, less a leading UTF-8 byte-order mark, and
  // converted to UTF-8 when the sources are kept in a legacy encoding.
  std::string RawBytes;
  // Set when the file holds a byte that has no character in its encoding: the 1-based line of
  // the first one, and the byte. Such a file is never uploaded.
  std::optional<size_t> BadByteLine;
  unsigned char BadByte = 0;
  bool MarkedUtf8 = false;  // began with the UTF-8 byte-order mark, so was read as UTF-8

  // Folder scan only: the file is a symbolic link to a regular file outside the folder scanned
  // (its text is then left unread unless such links are allowed).
  struct LinkTarget {
    std::string Text;      // what the link holds
    std::string RealPath;  // where it leads, every link resolved
  };
  std::optional<LinkTarget> OutsideLink;
  // Folder scan only: the file's size or modification time changed each time it was read, so
  // no reading of it can be trusted to be whole.
  bool KeptChanging = false;

  size_t LineCount() const { return Content.size(); }
  std::string_view Line(size_t index) const {
    return std::string_view(RawBytes).substr(Content[index].Offset, Content[index].Size);
  }
  // The lines as separate texts (copies).
  std::vector<std::string> Lines() const;
};

// Builds a FileItem from a path and the file's bytes, naming it the way every source does, its
// content in the form its kind takes.
FileItem MakeFileItem(std::string relPath, std::string bytes, SourceEncoding encoding = SourceEncoding::Utf8);

}  // namespace docferry::scanner
