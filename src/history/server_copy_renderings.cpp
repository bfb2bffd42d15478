#include "history/server_copy_renderings.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "pipeline/unchanged_check.h"

namespace docferry::history {
namespace {

struct FileStyle {
  std::string_view lineEnd = "\n";
  bool finalLineEnd = true;
  bool byteOrderMark = false;
  scanner::SourceEncoding encoding = scanner::SourceEncoding::Utf8;
};

// How the local file is written. The scan keeps line ends inside RawBytes, so the first one
// found there is the file's.
FileStyle styleOf(const scanner::FileItem& local, scanner::SourceEncoding encoding) {
  FileStyle style;
  const std::string& bytes = local.RawBytes;
  size_t end = bytes.find_first_of("\r\n");
  if (end != std::string::npos && bytes[end] == '\r')
    style.lineEnd = end + 1 < bytes.size() && bytes[end + 1] == '\n' ? "\r\n" : "\r";
  style.finalLineEnd = bytes.empty() || bytes.back() == '\n' || bytes.back() == '\r';
  style.byteOrderMark = local.MarkedUtf8;
  // A file with a byte-order mark was read as UTF-8 whatever the encoding named.
  style.encoding = local.MarkedUtf8 ? scanner::SourceEncoding::Utf8 : encoding;
  return style;
}

std::optional<std::string> render(const std::vector<std::string>& lines, size_t keep, size_t resume, size_t end,
                                  const FileStyle& style, bool finalLineEnd) {
  std::string text;
  bool first = true;
  for (size_t i = 0; i < end; ++i) {
    if (i >= keep && i < resume) continue;
    if (!first) text += style.lineEnd;
    text += lines[i];
    first = false;
  }
  if (finalLineEnd && !first) text += style.lineEnd;
  scanner::EncodedSource encoded = scanner::EncodeSource(text, style.encoding);
  if (encoded.badOffset) return std::nullopt;
  if (style.byteOrderMark) encoded.bytes.insert(0, "\xEF\xBB\xBF");
  return std::move(encoded.bytes);
}

}  // namespace

std::vector<std::string> ServerCopyRenderings(const scanner::FileItem& local, const std::vector<std::string>& serverLines,
                                              scanner::SourceEncoding encoding) {
  const FileStyle style = styleOf(local, encoding);
  size_t trimmed = serverLines.size();
  while (trimmed > 0 && serverLines[trimmed - 1].empty()) --trimmed;

  struct Cut {
    size_t keep, resume;
  };
  std::vector<Cut> cuts{{trimmed, trimmed}};
  if (std::optional<pipeline::StorageSpan> storage = pipeline::TrailingStorageMember(serverLines, trimmed))
    cuts.push_back({storage->keep, storage->resume});

  std::vector<std::string> renderings;
  auto add = [&](std::optional<std::string> bytes) {
    if (bytes && std::find(renderings.begin(), renderings.end(), *bytes) == renderings.end())
      renderings.push_back(std::move(*bytes));
  };
  for (const Cut& cut : cuts) {
    add(render(serverLines, cut.keep, cut.resume, trimmed, style, style.finalLineEnd));
    add(render(serverLines, cut.keep, cut.resume, trimmed, style, !style.finalLineEnd));
    if (trimmed < serverLines.size()) {
      const size_t all = serverLines.size();
      add(render(serverLines, cut.keep == trimmed ? all : cut.keep, cut.resume == trimmed ? all : cut.resume, all,
                 style, style.finalLineEnd));
    }
  }
  return renderings;
}

}  // namespace docferry::history
