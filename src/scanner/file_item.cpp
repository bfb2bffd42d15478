#include "scanner/file_item.h"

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
  if (kind != nullptr && kind->Form == kinds::ContentForm::Bytes) {
    item.Form = kind->Form;
    raw.swap(item.RawBytes);
  } else {
    DecodedSource decoded = DecodeSource(std::move(raw), encoding);
    item.BadByteLine = decoded.badByteLine;
    item.BadByte = decoded.badByte;
    item.MarkedUtf8 = decoded.markedUtf8;
    item.RawBytes = std::move(decoded.text);
    item.Content = SplitLines(item.RawBytes);
  }
  item.DocName = ResolveDocName(relPath, item.RawBytes);
  item.Category = CategoryFromDocName(item.DocName);
  for (char& c : relPath) {
    if (c == '\\') c = '/';
  }
  item.RelPath = std::move(relPath);
  return item;
}

}  // namespace docferry::scanner
