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
  DecodedSource decoded = DecodeSource(std::move(raw), encoding);
  std::string& bytes = decoded.text;
  item.BadByteLine = decoded.badByteLine;
  item.BadByte = decoded.badByte;
  item.MarkedUtf8 = decoded.markedUtf8;
  item.DocName = ResolveDocName(relPath, bytes);
  item.Category = CategoryFromDocName(item.DocName);
  item.Content = SplitLines(bytes);
  for (char& c : relPath) {
    if (c == '\\') c = '/';
  }
  item.RelPath = std::move(relPath);
  item.RawBytes = std::move(bytes);
  return item;
}

}  // namespace docferry::scanner
