/*
 * Builds the upload form of a file from its path and bytes. The kind found from the path decides
 * between bytes kept as read and text decoded to UTF-8 and split into lines; for kinds that allow
 * both, the content is consulted too. The document name is settled last, from the stored content.
 */
#include "scanner/file_item.h"

#include "kinds/web_apps.h"
#include "scanner/lines.h"
#include "scanner/naming.h"

namespace docferry::scanner {

std::vector<std::string> FileItem::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(Content.size());
  for (size_t i = 0; i < Content.size(); ++i) lines.emplace_back(Line(i));
  return lines;
}

FileItem MakeFileItem(std::string relPath, std::string raw, SourceEncoding encoding) {
  FileItem item;
  const kinds::DocumentKind* kind = kinds::KindOfPath(relPath);
  kinds::ContentForm form = kind != nullptr ? kind->Form : kinds::ContentForm::TextLines;
  const bool webText = form == kinds::ContentForm::TextOrBytes && kinds::TravelsAsText(relPath, raw);
  if (form == kinds::ContentForm::TextOrBytes) {
    form = webText ? kinds::ContentForm::TextLines : kinds::ContentForm::Bytes;
    // A web file's text is UTF-8 already: -encoding is for sources.
    encoding = SourceEncoding::Utf8;
  }
  if (form == kinds::ContentForm::Bytes) {
    item.Form = form;
    raw.swap(item.RawBytes);
  } else {
    DecodedSource decoded = DecodeSource(std::move(raw), encoding);
    item.BadByteLine = decoded.BadByteLine;
    item.BadByte = decoded.BadByte;
    item.MarkedUtf8 = decoded.MarkedUtf8;
    item.RawBytes = std::move(decoded.Text);
    // The spans are offsets into RawBytes, so the text is split only once it is in place there:
    // "ab\ncd" gives offset 0 size 2 and offset 3 size 2.
    item.Content = SplitLines(item.RawBytes);
    // Some servers fail on an empty list of lines: an empty web file goes as one empty line.
    if (webText && item.Content.empty()) item.Content.push_back(LineSpan{});
  }
  // Naming reads the decoded text, so it has to follow the decoding.
  item.DocName = ResolveDocName(relPath, item.RawBytes);
  item.Category = CategoryFromDocName(item.DocName);
  for (char& c : relPath) {
    if (c == '\\') c = '/';
  }
  item.RelPath = std::move(relPath);
  return item;
}

}  // namespace docferry::scanner
