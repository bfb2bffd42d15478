// How a pulled document is laid out as a file: the encoding, byte-order mark and line ends of
// the file it replaces (so a pull changes the text and nothing else), or the defaults of a new
// file. Rendering refuses a text the file could not hold, so that nothing is written that a
// later scan would read back differently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_item.h"
#include "util/error.h"

namespace docferry::pull {

struct FileForm {
  scanner::SourceEncoding Encoding = scanner::SourceEncoding::Utf8;
  bool ByteOrderMark = false;
  std::string LineEnd = "\n";  // "\n", "\r\n" or "\r"
  bool FinalLineEnd = true;    // the last line ends with a line end too
  size_t TrailingEmptyLines = 0;  // empty lines the file keeps after its text
};

// The form of a file of the tree, read with `treeEncoding` (a file with a byte-order mark is
// UTF-8 whatever the tree's encoding). A file without any line end keeps LF for new lines.
FileForm FormOf(const scanner::FileItem& file, scanner::SourceEncoding treeEncoding);

// A new file: the tree's encoding, no byte-order mark, LF line ends, a line end after the last line.
FileForm NewFileForm(scanner::SourceEncoding treeEncoding);

// The server's lines as UTF-8 text in `form`'s line ends, with the file's own empty lines at
// the end in place of the ones the server keeps there (the comparison with the server ignores
// them).
std::string JoinLines(const std::vector<std::string>& lines, const FileForm& form);

// The file's bytes for the server's lines. Fails, naming the line, when a line holds a line
// break of its own or a character the encoding cannot write.
Result<std::string> RenderFile(const std::vector<std::string>& lines, const FileForm& form);

}  // namespace docferry::pull
