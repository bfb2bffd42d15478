// Source files kept in a legacy single-byte encoding are converted to UTF-8 before they are
// named, split into lines and uploaded; files said to be UTF-8 are checked instead, so that a
// file the server would store damaged is found before anything is sent. A leading UTF-8
// byte-order mark is not part of the text, and makes the file UTF-8 whatever encoding
// is named for the files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace docferry::scanner {

enum class SourceEncoding { Utf8, Latin1, Cp1252 };

// "utf-8" (utf8), "latin1" (latin-1, iso-8859-1, iso8859-1) or "cp1252" (cp-1252,
// windows-1252), in any letter case; nothing for any other name.
std::optional<SourceEncoding> ParseSourceEncoding(std::string_view name);
std::string_view SourceEncodingName(SourceEncoding encoding);

struct DecodedSource {
  std::string Text;  // UTF-8, without a leading byte-order mark
  // Where the first byte that has no character in the encoding stands in the bytes as read:
  // its 1-based line (lines end at "\n", "\r\n" or a lone "\r") and the byte itself.
  std::optional<size_t> BadByteLine;
  unsigned char BadByte = 0;
  bool MarkedUtf8 = false;  // the bytes began with the UTF-8 byte-order mark, so were read as UTF-8
};

DecodedSource DecodeSource(std::string bytes, SourceEncoding encoding);

// UTF-8 text written back in a file's encoding: the bytes, or the first character that has no
// byte in it (or the first byte that is not UTF-8) and where it stands.
struct EncodedSource {
  std::string Bytes;
  std::optional<size_t> BadOffset;  // byte offset of the character in the UTF-8 text
  char32_t BadCharacter = 0;        // 0 when the text itself was not UTF-8 there
};

// The reverse of DecodeSource, without a byte-order mark (the caller adds one where a file had it).
EncodedSource EncodeSource(std::string_view text, SourceEncoding encoding);

}  // namespace docferry::scanner
