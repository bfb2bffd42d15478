// Document naming and line splitting: the input is a file's path, a NUL, then the file's bytes.
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "scanner/file_item.h"
#include "scanner/lines.h"
#include "scanner/naming.h"

namespace docferry::fuzz {
namespace {

using namespace docferry::scanner;

// The line rules applied literally, as the reference for the fast splitter.
std::vector<std::string> referenceLines(std::string_view text) {
  // Starts with one open line, which each line end closes by opening the next. "a\r\nb\r" gives
  // "a", "b" and an empty last line, which is dropped at the end.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    // The '\r' of a "\r\n" pair is skipped and its '\n' ends the line, so the pair counts once; a
    // lone '\r' ends a line below.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += text[i];
    }
  }
  // Drops one empty line at most: "" gives no lines, while "a\n\n" keeps "a" and "".
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

void checkLines(std::string_view content) {
  std::vector<LineSpan> spans = SplitLines(content);
  size_t previousEnd = 0;
  for (const LineSpan& span : spans) {
    // Gaps between places are allowed, as line ends belong to no line; overlaps are not.
    Require(span.Offset >= previousEnd && span.Offset + span.Size <= content.size(),
            "line places are in order and inside the bytes");
    previousEnd = span.Offset + span.Size;
  }
  std::vector<std::string> lines = ToLines(content);
  Require(lines.size() == spans.size(), "ToLines and SplitLines agree on the count");
  for (size_t i = 0; i < lines.size(); ++i)
    Require(lines[i] == content.substr(spans[i].Offset, spans[i].Size), "ToLines copies the places");
  Require(lines == referenceLines(content), "lines follow the line-end rules");
}

void checkNaming(std::string_view path, std::string_view content) {
  std::string_view extension = PathExtension(path);
  Require(path.ends_with(extension), "the extension ends the path");
  if (!extension.empty())
    Require(extension.front() == '.' && extension.find_first_of("/\\") == std::string_view::npos &&
                extension.find('.', 1) == std::string_view::npos,
            "the extension is one dot and no separator");

  std::string docName = ResolveDocName(path, content);
  // Other paths may end up without a name, yet the category below must be non-empty even then.
  if (IsSupportedFile(path)) Require(!docName.empty(), "a source file always gets a name");
  Require(!CategoryFromDocName(docName).empty(), "every name has a category");

  std::string declared = FindClassDeclaration(content);
  if (!declared.empty())
    Require(declared.find('.') != std::string::npos && content.find(declared) != std::string_view::npos,
            "a declared class name is dotted and stands in the text");

  FileItem item = MakeFileItem(std::string(path), std::string(content));
  Require(item.DocName == docName && item.Category == CategoryFromDocName(docName),
          "a file item is named like its parts");
  Require(item.RawBytes == content && item.LineCount() == SplitLines(content).size(),
          "a file item keeps the bytes and their lines");
  // Equal length means separators are replaced one for one, with nothing added or cut.
  Require(item.RelPath.size() == path.size() && item.RelPath.find('\\') == std::string::npos,
          "a file item's path is \"/\" separated");
}

}  // namespace

int FuzzNaming(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view path = input.substr(0, nul);
  // Without a NUL the whole input is the path. The test is needed because npos + 1 wraps to 0,
  // which would make the whole input the content as well.
  std::string_view content = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  checkNaming(path, content);
  checkLines(content);
  return 0;
}

}  // namespace docferry::fuzz
