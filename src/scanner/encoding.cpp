#include "scanner/encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>


#include "util/utf8.h"

namespace docferry::scanner {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Windows-1252 bytes 0x80-0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The 1-based line of the byte at `offset`, counting line ends the way lines are split.
size_t lineOf(std::string_view bytes, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
    } else if (bytes[i] == '\r' && !(i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      ++line;
    }
  }
  return line;
}

std::optional<size_t> firstInvalidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII, the bulk of any source, is checked eight bytes at a time.
    for (uint64_t word; pos + sizeof word <= text.size(); pos += sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    if (pos == text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t ignored;
    size_t length = DecodeUtf8(text, pos, ignored);
    if (length == 0) return pos;
    pos += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SourceEncoding> ParseSourceEncoding(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  // The spellings people write for these three, as other tools accept them.
  if (lower == "utf-8" || lower == "utf8") return SourceEncoding::Utf8;
  if (lower == "latin1" || lower == "latin-1" || lower == "iso-8859-1" || lower == "iso8859-1")
    return SourceEncoding::Latin1;
  if (lower == "cp1252" || lower == "cp-1252" || lower == "windows-1252") return SourceEncoding::Cp1252;
  return std::nullopt;
}

std::string_view SourceEncodingName(SourceEncoding encoding) {
  switch (encoding) {
    case SourceEncoding::Utf8: return "utf-8";
    case SourceEncoding::Latin1: return "latin1";
    case SourceEncoding::Cp1252: return "cp1252";
  }
  return "";
}

DecodedSource DecodeSource(std::string bytes, SourceEncoding encoding) {
  DecodedSource decoded;
  // The byte-order mark says UTF-8 whatever the encoding named for the files: read as Latin-1 it
  // would be three letters in front of the text, and a class would be misnamed.
  decoded.MarkedUtf8 = bytes.starts_with(kByteOrderMark);
  if (encoding == SourceEncoding::Utf8 || decoded.MarkedUtf8) {
    if (decoded.MarkedUtf8) bytes.erase(0, kByteOrderMark.size());
    if (std::optional<size_t> bad = firstInvalidUtf8(bytes)) {
      decoded.BadByteLine = lineOf(bytes, *bad);
      decoded.BadByte = static_cast<unsigned char>(bytes[*bad]);
    }
    decoded.Text = std::move(bytes);
    return decoded;
  }

  decoded.Text.reserve(bytes.size() + bytes.size() / 8);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      decoded.Text += static_cast<char>(byte);
      continue;
    }
    char32_t character = byte;  // Latin-1 maps every byte to the code point of the same value
    if (encoding == SourceEncoding::Cp1252 && byte < 0xA0) {
      character = kCp1252High[byte - 0x80];
      if (character == 0) {
        if (!decoded.BadByteLine) {
          decoded.BadByteLine = lineOf(bytes, i);
          decoded.BadByte = byte;
        }
        character = 0xFFFD;
      }
    }
    AppendUtf8(decoded.Text, character);
  }
  return decoded;
}

EncodedSource EncodeSource(std::string_view text, SourceEncoding encoding) {
  EncodedSource encoded;
  encoded.Bytes.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      encoded.Bytes += static_cast<char>(byte);
      ++pos;
      continue;
    }
    char32_t character = 0;
    size_t length = DecodeUtf8(text, pos, character);
    if (length == 0) {
      encoded.BadOffset = pos;
      return encoded;
    }
    if (encoding == SourceEncoding::Utf8) {
      encoded.Bytes.append(text.substr(pos, length));
      pos += length;
      continue;
    }
    std::optional<unsigned char> single;
    if (character >= 0xA0 && character <= 0xFF) single = static_cast<unsigned char>(character);
    if (encoding == SourceEncoding::Latin1 && character >= 0x80 && character < 0xA0)
      single = static_cast<unsigned char>(character);
    if (encoding == SourceEncoding::Cp1252) {
      for (unsigned i = 0; i < 32 && !single; ++i)
        if (kCp1252High[i] != 0 && kCp1252High[i] == character) single = static_cast<unsigned char>(0x80 + i);
    }
    if (!single) {
      encoded.BadOffset = pos;
      encoded.BadCharacter = character;
      return encoded;
    }
    encoded.Bytes += static_cast<char>(*single);
    pos += length;
  }
  return encoded;
}

}  // namespace docferry::scanner
