#include "history/server_copy_renderings.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "atelier/binary_content.h"
#include "compare/unchanged_check.h"

namespace docferry::history {
namespace {

struct FileStyle {
  std::string_view LineEnd = "\n";
  bool FinalLineEnd = true;
  bool ByteOrderMark = false;
  scanner::SourceEncoding Encoding = scanner::SourceEncoding::Utf8;
};

// How the local file is written. The scan keeps line ends inside RawBytes, so the first one
// found there is the file's.
FileStyle styleOf(const scanner::FileItem& local, scanner::SourceEncoding encoding) {
  FileStyle style;
  const std::string& bytes = local.RawBytes;
  size_t end = bytes.find_first_of("\r\n");
  if (end != std::string::npos && bytes[end] == '\r')
    style.LineEnd = end + 1 < bytes.size() && bytes[end + 1] == '\n' ? "\r\n" : "\r";
  style.FinalLineEnd = bytes.empty() || bytes.back() == '\n' || bytes.back() == '\r';
  style.ByteOrderMark = local.MarkedUtf8;
  // A file with a byte-order mark was read as UTF-8 whatever the encoding named.
  style.Encoding = local.MarkedUtf8 ? scanner::SourceEncoding::Utf8 : encoding;
  return style;
}

std::optional<std::string> render(const std::vector<std::string>& lines, size_t keep, size_t resume, size_t end,
                                  const FileStyle& style, bool finalLineEnd) {
  std::string text;
  bool first = true;
  for (size_t i = 0; i < end; ++i) {
    if (i >= keep && i < resume) continue;
    if (!first) text += style.LineEnd;
    text += lines[i];
    first = false;
  }
  if (finalLineEnd && !first) text += style.LineEnd;
  scanner::EncodedSource encoded = scanner::EncodeSource(text, style.Encoding);
  if (encoded.BadOffset) return std::nullopt;
  if (style.ByteOrderMark) encoded.Bytes.insert(0, "\xEF\xBB\xBF");
  return std::move(encoded.Bytes);
}

}  // namespace

std::vector<std::string> ServerCopyRenderings(const scanner::FileItem& local, const std::vector<std::string>& serverLines,
                                              scanner::SourceEncoding encoding) {
  // A binary copy is its bytes, however the local file is written.
  if (local.Form == kinds::ContentForm::Bytes) {
    std::optional<std::string> bytes = atelier::DecodeBinaryPieces(serverLines);
    return bytes ? std::vector<std::string>{std::move(*bytes)} : std::vector<std::string>{};
  }
  const FileStyle style = styleOf(local, encoding);
  size_t trimmed = serverLines.size();
  while (trimmed > 0 && serverLines[trimmed - 1].empty()) --trimmed;

  struct Cut {
    size_t Keep, Resume;
  };
  std::vector<Cut> cuts{{trimmed, trimmed}};
  if (std::optional<compare::StorageSpan> storage = compare::TrailingStorageMember(serverLines, trimmed))
    cuts.push_back({storage->Keep, storage->Resume});

  std::vector<std::string> renderings;
  auto add = [&](std::optional<std::string> bytes) {
    if (bytes && std::find(renderings.begin(), renderings.end(), *bytes) == renderings.end())
      renderings.push_back(std::move(*bytes));
  };
  for (const Cut& cut : cuts) {
    add(render(serverLines, cut.Keep, cut.Resume, trimmed, style, style.FinalLineEnd));
    add(render(serverLines, cut.Keep, cut.Resume, trimmed, style, !style.FinalLineEnd));
    if (trimmed < serverLines.size()) {
      const size_t all = serverLines.size();
      add(render(serverLines, cut.Keep == trimmed ? all : cut.Keep, cut.Resume == trimmed ? all : cut.Resume, all,
                 style, style.FinalLineEnd));
    }
  }
  return renderings;
}

VersionSizes SizesThatCanReadAs(const std::vector<std::string>& serverLines) {
  size_t end = serverLines.size();
  while (end > 0 && serverLines[end - 1].empty()) --end;
  // The lines compared: all of them, or all but a Storage member the server added at the end.
  size_t keep = end, resume = end;
  if (std::optional<compare::StorageSpan> storage = compare::TrailingStorageMember(serverLines, end)) {
    keep = storage->Keep;
    resume = storage->Resume;
  }
  uint64_t allBytes = 0, keptBytes = 0;
  for (size_t i = 0; i < end; ++i) {
    allBytes += serverLines[i].size();
    if (i < keep || i >= resume) keptBytes += serverLines[i].size();
  }
  const uint64_t keptLines = keep + (end - resume);
  VersionSizes sizes;
  // Fewest bytes: every character in one byte where the server holds three (a byte that is not
  // UTF-8 reaches the server as U+FFFD; cp1252 writes the euro sign in one byte), one-byte line
  // ends, none after the last line.
  sizes.Least = keptBytes / 3 + (keptLines > 0 ? keptLines - 1 : 0);
  // Most: the server's text as it is, two-byte line ends, a byte-order mark...
  const uint64_t longest = 3 + allBytes + 2 * uint64_t{end};
  // ...and the empty lines at the end, which the comparison passes over: room for as many bytes
  // again, and a few lines more for a short copy.
  constexpr uint64_t kShortCopyRoom = 4096;
  sizes.Most = 2 * longest + kShortCopyRoom;
  return sizes;
}

}  // namespace docferry::history
