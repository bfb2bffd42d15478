#include "scanner/naming.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kinds/web_apps.h"
#include "scanner/routine_header.h"
#include "util/text_case.h"

namespace docferry::scanner {
namespace {

// The line reader behind the declaration search holds 65,536 bytes, line feed included; a longer
// line ends the search.
constexpr size_t kLongestDeclarationLine = 65535;

const RE2& classDeclarationPattern() {
  // Compiled once; RE2 objects are safe to use from several threads.
  static const RE2 pattern(R"((?i)^[ \t]*Class[ \t]+([A-Za-z0-9_%]+(?:\.[A-Za-z0-9_%]+)+))");
  return pattern;
}

// Names a file after its path, as classes without a declaration and DFI files are named: one
// leading "/" and the first of the kind's root folders that matches go, then the extension; the
// folders are joined by the kind's joiner and its extension appended.
std::string nameFromPath(std::string_view path, const kinds::DocumentKind& kind) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Only the first bytes can decide a prefix match, but lower-casing may change byte counts, so
  // the whole path is lower-cased when it is not plain ASCII.
  std::string lowered = IsAsciiText(path) ? std::string() : ToLowerText(path);
  for (std::string_view prefix : kind.NameRoots) {
    bool matches = lowered.empty() ? LowersTo(path.substr(0, prefix.size()), prefix)
                                   : std::string_view(lowered).starts_with(prefix);
    if (matches) {
      path.remove_prefix(std::min(prefix.size(), path.size()));
      break;
    }
  }
  path.remove_suffix(PathExtension(path).size());
  std::string name;
  name.reserve(path.size() + kind.Extension.size());
  for (char c : path) name += c == '/' ? kind.FolderJoiner : c;
  name += kind.Extension;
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
  bool otherType = !header->Type.empty() && !LowersTo(extension.substr(1), header->Type);
  if (header->Name == stem && !otherType) return std::nullopt;
  std::string type = header->Type.empty() ? std::string(extension.substr(1)) : header->Type;
  return header->Name + "." + type;
}

}  // namespace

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
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const kinds::DocumentKind* kind = kinds::KindOfPath(path);
  const kinds::NameRule rule = kind ? kind->Naming : kinds::NameRule::FileName;
  if (rule == kinds::NameRule::WebPath) return kinds::WebDocName(*kinds::WebAppOfPath(slashed), slashed);
  if (rule == kinds::NameRule::ClassDeclaration) {
    std::string declared = FindClassDeclaration(content);
    if (!declared.empty()) return declared + std::string(kind->Extension);
  }
  if (rule == kinds::NameRule::ClassDeclaration || rule == kinds::NameRule::PathBelowRoots)
    return nameFromPath(slashed, *kind);
  size_t lastSlash = slashed.rfind('/');
  std::string fileName = lastSlash == std::string::npos ? slashed : slashed.substr(lastSlash + 1);
  if (rule == kinds::NameRule::RoutineHeader) {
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
