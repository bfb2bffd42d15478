// The list stage: takes the gathered files and prints what each becomes on the server.
#include <fmt/format.h>

#include "pipeline/stages.h"

namespace docferry::pipeline {

void ListSources(const std::vector<scanner::FileItem>& files, ui::Printer& printer) {
  // The listing is built whole and written once: it can run to many thousands of lines.
  std::string listing = fmt::format("🔍 Discovered {} file(s) for upload:\n", files.size());
  for (const scanner::FileItem& item : files) {
    fmt::format_to(std::back_inserter(listing), "   • {}  ➔  [IRIS Doc: {}]\n", printer.ForOut(item.RelPath),
                   printer.ForOut(item.DocName));
  }
  printer.Out(listing);
}

}  // namespace docferry::pipeline
