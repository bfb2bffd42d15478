#include "pull/file_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace docferry::pull {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

size_t lastNonEmpty(const std::vector<std::string>& lines) {
  size_t end = lines.size();
  while (end > 0 && lines[end - 1].empty()) --end;
  return end;
}

// The 1-based line that holds byte `offset` of text joined with `lineEnd`.
size_t lineAt(std::string_view text, size_t offset, std::string_view lineEnd) {
  size_t line = 1, pos = 0;
  while (true) {
    size_t next = text.find(lineEnd, pos);
    if (next == std::string_view::npos || next >= offset) return line;
    ++line;
    pos = next + lineEnd.size();
  }
}

}  // namespace

FileForm FormOf(const scanner::FileItem& file, scanner::SourceEncoding treeEncoding) {
  FileForm form;
  form.byteOrderMark = file.MarkedUtf8;
  form.encoding = file.MarkedUtf8 ? scanner::SourceEncoding::Utf8 : treeEncoding;
  std::string_view text = file.RawBytes;
  size_t end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) {
    if (text[end] == '\n') form.lineEnd = "\n";
    else form.lineEnd = end + 1 < text.size() && text[end + 1] == '\n' ? "\r\n" : "\r";
  }
  form.finalLineEnd = text.empty() || text.back() == '\n' || text.back() == '\r';
  for (size_t i = file.LineCount(); i > 0 && file.Line(i - 1).empty(); --i) ++form.trailingEmptyLines;
  return form;
}

FileForm NewFileForm(scanner::SourceEncoding treeEncoding) {
  FileForm form;
  form.encoding = treeEncoding;
  return form;
}

std::string JoinLines(const std::vector<std::string>& lines, const FileForm& form) {
  const size_t count = lastNonEmpty(lines);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += lines[i];
    if (i + 1 < count || form.finalLineEnd || form.trailingEmptyLines > 0) text += form.lineEnd;
  }
  if (count > 0)
    for (size_t i = 0; i < form.trailingEmptyLines; ++i) text += form.lineEnd;
  return text;
}

Result<std::string> RenderFile(const std::vector<std::string>& lines, const FileForm& form) {
  const size_t count = lastNonEmpty(lines);
  for (size_t i = 0; i < count; ++i) {
    if (lines[i].find_first_of("\r\n") != std::string::npos) {
      return Fail(fmt::format("line {} holds a line break of its own, which a file cannot keep as one line", i + 1));
    }
  }
  const std::string text = JoinLines(lines, form);
  scanner::EncodedSource encoded = scanner::EncodeSource(text, form.encoding);
  if (encoded.badOffset) {
    const size_t line = lineAt(text, *encoded.badOffset, form.lineEnd);
    if (encoded.badCharacter == 0)
      return Fail(fmt::format("line {} holds bytes that are not UTF-8 text", line));
    return Fail(fmt::format("line {} holds the character U+{:04X}, which {} cannot write; pull it into a UTF-8 file "
                            "(-encoding utf-8) or change that character on the server",
                            line, static_cast<uint32_t>(encoded.badCharacter),
                            scanner::SourceEncodingName(form.encoding)));
  }
  if (form.byteOrderMark) encoded.bytes.insert(0, kByteOrderMark);
  return std::move(encoded.bytes);
}

}  // namespace docferry::pull
