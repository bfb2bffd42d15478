#include "scanner/naming.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "scanner/routine_header.h"
#include "util/text_case.h"

namespace docferry::scanner {
namespace {

constexpr std::array<std::string_view, 8> kSupportedExtensions = {".cls", ".mac", ".inc", ".dfi",
                                                                  ".gbl", ".int", ".bas", ".mvb"};
constexpr std::array<std::string_view, 4> kClassPrefixes = {"src/", "cls/", "classes/", "export/"};
constexpr std::array<std::string_view, 3> kDfiPrefixes = {"dfi/", "src/dfi/", "export/"};

// The line reader behind the declaration search holds 65,536 bytes, line feed included; a longer
// line ends the search.
constexpr size_t kLongestDeclarationLine = 65535;

const RE2& classDeclarationPattern() {
  // Compiled once; RE2 objects are safe to use from several threads.
  static const RE2 pattern(R"((?i)^[ \t]*Class[ \t]+([A-Za-z0-9_%]+(?:\.[A-Za-z0-9_%]+)+))");
  return pattern;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Lower-cases by the Unicode simple mapping; the ASCII case, by far the common one, without
// allocating.
bool lowerEquals(std::string_view text, std::string_view lowerExpected) {
  if (isAscii(text)) {
    if (text.size() != lowerExpected.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != lowerExpected[i]) return false;
    }
    return true;
  }
  return ToLowerText(text) == lowerExpected;
}

// Names a class or DFI file after its path: one leading "/" and the first matching prefix go,
// then the extension; the folders are joined by `joiner` and `suffix` appended.
template <size_t N>
std::string nameFromPath(std::string_view path, const std::array<std::string_view, N>& prefixes, char joiner,
                         std::string_view suffix) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Only the first bytes can decide a prefix match, but lower-casing may change byte counts, so
  // the whole path is lower-cased when it is not plain ASCII.
  std::string lowered = isAscii(path) ? std::string() : ToLowerText(path);
  for (std::string_view prefix : prefixes) {
    bool matches = lowered.empty() ? lowerEquals(path.substr(0, prefix.size()), prefix)
                                   : std::string_view(lowered).starts_with(prefix);
    if (matches) {
      path.remove_prefix(std::min(prefix.size(), path.size()));
      break;
    }
  }
  path.remove_suffix(PathExtension(path).size());
  std::string name;
  name.reserve(path.size() + suffix.size());
  for (char c : path) name += c == '/' ? joiner : c;
  name += suffix;
  return name;
}

// A routine or include file whose header names another routine, or another type, than the
// file's own name is that routine on the server: inc/IPM/Common.inc opening with
// "ROUTINE %IPM.Common [Type=INC]" is %IPM.Common.inc. Nothing when the header is missing,
// malformed, or names the file itself.
std::optional<std::string> routineNameFromHeader(std::string_view fileName, std::string_view content) {
  std::optional<RoutineHeader> header = ReadRoutineHeader(content);
  if (!header) return std::nullopt;
  std::string_view extension = PathExtension(fileName);
  std::string_view stem = fileName.substr(0, fileName.size() - extension.size());
  bool otherType = !header->type.empty() && !lowerEquals(extension.substr(1), header->type);
  if (header->name == stem && !otherType) return std::nullopt;
  std::string type = header->type.empty() ? std::string(extension.substr(1)) : header->type;
  return header->name + "." + type;
}

}  // namespace

std::string_view PathExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool IsSupportedFile(std::string_view path) {
  std::string_view extension = PathExtension(path);
  // A non-ASCII extension can still lower-case to a supported one (U+0130 becomes "i").
  for (std::string_view supported : kSupportedExtensions) {
    if (lowerEquals(extension, supported)) return true;
  }
  return false;
}

bool IsSourceDocumentName(std::string_view docName) {
  return docName.find('/') == std::string_view::npos && IsSupportedFile(docName);
}

std::string FindClassDeclaration(std::string_view content) {
  const RE2& pattern = classDeclarationPattern();
  size_t start = 0;
  while (start < content.size()) {
    const void* found = std::memchr(content.data() + start, '\n', content.size() - start);
    size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - content.data()) : content.size();
    if (end - start > kLongestDeclarationLine) return {};
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The pattern can only match when the first byte after the blanks is a C: "c" has no other
    // case-folding partner. This spares the regular expression nearly every line.
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && (line[first] == 'C' || line[first] == 'c')) {
      std::string name;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern, &name)) return name;
    }
    start = end + 1;
  }
  return {};
}

std::string ResolveDocName(std::string_view path, std::string_view content) {
  std::string_view extension = PathExtension(path);
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (lowerEquals(extension, ".cls")) {
    std::string declared = FindClassDeclaration(content);
    if (!declared.empty()) return declared + ".cls";
    return nameFromPath(slashed, kClassPrefixes, '.', ".cls");
  }
  if (lowerEquals(extension, ".dfi")) return nameFromPath(slashed, kDfiPrefixes, '-', ".dfi");
  size_t lastSlash = slashed.rfind('/');
  std::string fileName = lastSlash == std::string::npos ? slashed : slashed.substr(lastSlash + 1);
  if (lowerEquals(extension, ".mac") || lowerEquals(extension, ".int") || lowerEquals(extension, ".inc")) {
    if (std::optional<std::string> declared = routineNameFromHeader(fileName, content)) return *declared;
  }
  return fileName;
}

std::string CategoryFromDocName(std::string_view docName) {
  std::string_view extension = PathExtension(docName);
  if (extension.size() <= 1) return "OTH";
  return ToUpperText(extension.substr(1));
}

}  // namespace docferry::scanner
