/*
 * Carries a file's layout over a change of its text. A FileForm is taken from the existing file's
 * bytes or from defaults, and RenderFile then checks the server's lines, joins them through
 * JoinLines, encodes the result and puts the byte-order mark in front last. Empty lines at the end
 * of the server's text are dropped in favour of the form's own count.
 */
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
  form.ByteOrderMark = file.MarkedUtf8;
  form.Encoding = file.MarkedUtf8 ? scanner::SourceEncoding::Utf8 : treeEncoding;
  std::string_view text = file.RawBytes;
  size_t end = text.find_first_of("\r\n");
  // The first line end decides for the whole file, so mixed line ends come out uniform after a
  // pull.
  if (end != std::string_view::npos) {
    if (text[end] == '\n') form.LineEnd = "\n";
    else form.LineEnd = end + 1 < text.size() && text[end + 1] == '\n' ? "\r\n" : "\r";
  }
  form.FinalLineEnd = text.empty() || text.back() == '\n' || text.back() == '\r';
  for (size_t i = file.LineCount(); i > 0 && file.Line(i - 1).empty(); --i) ++form.TrailingEmptyLines;
  return form;
}

FileForm NewFileForm(scanner::SourceEncoding treeEncoding) {
  FileForm form;
  form.Encoding = treeEncoding;
  return form;
}

std::string JoinLines(const std::vector<std::string>& lines, const FileForm& form) {
  const size_t count = lastNonEmpty(lines);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += lines[i];
    // An empty line can follow only once the last text line has ended, so TrailingEmptyLines
    // forces that end even without FinalLineEnd. Lines "a", "", "" with one trailing empty line
    // give "a\n\n".
    if (i + 1 < count || form.FinalLineEnd || form.TrailingEmptyLines > 0) text += form.LineEnd;
  }
  // Lines that are all empty give an empty text, whatever the form counts.
  if (count > 0)
    for (size_t i = 0; i < form.TrailingEmptyLines; ++i) text += form.LineEnd;
  return text;
}

Result<std::string> RenderFile(const std::vector<std::string>& lines, const FileForm& form) {
  const size_t count = lastNonEmpty(lines);
  // Checked before joining, since afterwards such a break would look like a line end.
  for (size_t i = 0; i < count; ++i) {
    if (lines[i].find_first_of("\r\n") != std::string::npos) {
      return Fail(fmt::format("line {} holds a line break of its own, which a file cannot keep as one line", i + 1));
    }
  }
  const std::string text = JoinLines(lines, form);
  scanner::EncodedSource encoded = scanner::EncodeSource(text, form.Encoding);
  if (encoded.BadOffset) {
    const size_t line = lineAt(text, *encoded.BadOffset, form.LineEnd);
    if (encoded.BadCharacter == 0)
      return Fail(fmt::format("line {} holds bytes that are not UTF-8 text", line));
    return Fail(fmt::format("line {} holds the character U+{:04X}, which {} cannot write; pull it into a UTF-8 file "
                            "(-encoding utf-8) or change that character on the server",
                            line, static_cast<uint32_t>(encoded.BadCharacter),
                            scanner::SourceEncodingName(form.Encoding)));
  }
  // Added after encoding, so BadOffset above counts from the start of the text.
  if (form.ByteOrderMark) encoded.Bytes.insert(0, kByteOrderMark);
  return std::move(encoded.Bytes);
}

}  // namespace docferry::pull
