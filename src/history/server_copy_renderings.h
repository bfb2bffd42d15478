// The server holds a document as text lines; a repository holds a file's bytes. To ask a
// repository whether it ever held the server's copy, the copy is written back as bytes the way
// the local file is written: its line ends, byte-order mark, encoding and final line end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/encoding.h"
#include "scanner/file_item.h"

namespace docferry::history {

// The few ways the repository may have held the server's copy of `local`'s document, most
// likely first and without repeats: the lines with and without a final line end, each with
// the server's trailing empty lines dropped and kept, and the same again without a Storage
// member the server added at the end of a class. A rendering the encoding cannot write is left out.
// A binary document's only rendering is the bytes its base64 pieces hold (none when they are not base64).
std::vector<std::string> ServerCopyRenderings(const scanner::FileItem& local, const std::vector<std::string>& serverLines,
                                              scanner::SourceEncoding encoding);

// The sizes in bytes a version of a document can have and still read as the server's copy by the
// comparison incremental runs use, whatever its line ends, byte-order mark and encoding. A
// version of any other size is not worth reading: the history may hold versions of any size.
struct VersionSizes {
  uint64_t Least = 0;
  uint64_t Most = 0;
  bool Admit(uint64_t size) const { return size >= Least && size <= Most; }
};
VersionSizes SizesThatCanReadAs(const std::vector<std::string>& serverLines);

}  // namespace docferry::history
