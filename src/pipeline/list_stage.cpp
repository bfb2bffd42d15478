// The list stage: takes the gathered files and prints what each becomes on the server.
#include <fmt/format.h>

#include "kinds/web_apps.h"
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

void NoteWebFilesOfSourceTypes(const std::vector<scanner::FileItem>& files, ui::Printer& printer) {
  for (const scanner::FileItem& item : files) {
    const kinds::WebApp* app = kinds::WebAppOfPath(item.RelPath);
    if (app == nullptr || kinds::KindOfExtension(kinds::PathExtension(item.RelPath)) == nullptr) continue;
    printer.Err(fmt::format("ℹ️  {} is a file of web application {}: it deploys as {}, not as a source\n",
                            printer.ForErr(item.RelPath), app->Path, printer.ForErr(item.DocName)));
  }
}

}  // namespace docferry::pipeline
