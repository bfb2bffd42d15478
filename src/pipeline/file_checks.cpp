#include "pipeline/file_checks.h"

#include <fmt/format.h>

#include "util/terminal_text.h"
#include "util/utf8.h"

namespace docferry::pipeline {
namespace {

bool isValidUtf8(std::string_view text) {
  size_t pos = 0;
  char32_t ignored = 0;
  while (pos < text.size()) {
    size_t length = static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : DecodeUtf8(text, pos, ignored);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace

size_t CheckFileOrigins(const std::vector<scanner::FileItem>& files, bool allowOutsideLinks, std::string& text) {
  size_t badNames = 0, outsideLinks = 0, changing = 0;
  for (const scanner::FileItem& item : files) {
    const std::string shown = EscapeControls(item.RelPath);
    if (!isValidUtf8(item.RelPath)) {
      ++badNames;
      fmt::format_to(std::back_inserter(text), "❌ The file name {} is not valid UTF-8\n", shown);
    } else if (HasControlsOrInvalidUtf8(item.RelPath)) {
      ++badNames;
      fmt::format_to(std::back_inserter(text), "❌ The file name {} holds a control character\n", shown);
    }
    if (item.OutsideLink && !allowOutsideLinks) {
      ++outsideLinks;
      fmt::format_to(std::back_inserter(text), "❌ {} is a symbolic link to {}, which leads outside the folder, to {}\n",
                     shown, EscapeControls(item.OutsideLink->text), EscapeControls(item.OutsideLink->realPath));
    }
    if (item.KeptChanging) {
      ++changing;
      fmt::format_to(std::back_inserter(text), "❌ {} changed while it was read, each time it was read\n", shown);
    }
  }
  if (badNames > 0) {
    text +=
        "   Rename these files: a document name is text, and the server would store such a name damaged or show "
        "control characters.\n";
  }
  if (outsideLinks > 0) {
    text +=
        "   Links are read only when what they lead to lies inside the folder, so that a link in a repository cannot "
        "upload other files of this machine. Copy the file into the folder, or give -allow-outside-links if these "
        "links are meant.\n";
  }
  if (changing > 0) text += "   Something is writing these files: run again once it is done.\n";
  return badNames + outsideLinks + changing;
}

}  // namespace docferry::pipeline
