// Scans a folder the way a dry run does and prints the same listing, so the folder scan can be
// measured on its own: scan_probe_bench FOLDER > /dev/null
#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "scanner/scan.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: scan_probe_bench FOLDER\n", stderr);
    return 2;
  }
  std::string folder = argv[1];
  std::string out = fmt::format("📁 Scanning local directory: {}\n", folder);
  auto items = docferry::scanner::ScanLocalDirectory(folder);
  if (!items) {
    std::fputs(out.c_str(), stdout);
    fmt::print(stderr, "Error: local directory scan failed: {}\n", items.error().message());
    return 1;
  }
  if (items->empty()) {
    out += "⚠️  No supported ObjectScript files (.cls, .mac, .inc, .dfi, etc.) found.\n";
  } else {
    auto sink = std::back_inserter(out);
    fmt::format_to(sink, "🔍 Discovered {} file(s) for upload:\n", items->size());
    for (const auto& item : *items) fmt::format_to(sink, "   • {}  ➔  [IRIS Doc: {}]\n", item.RelPath, item.DocName);
    out += "\n🚀 Dry-run enabled. Skipping upload and compilation.\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
