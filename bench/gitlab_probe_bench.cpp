// Gathers a GitLab project the way a dry run does (list the tree, download every ObjectScript
// file one after another, name it) and prints the same listing, so the GitLab client can be
// measured on its own: gitlab_probe_bench BASE_URL PROJECT [REF] [PATH] > /dev/null
#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "gitlab/client.h"
#include "scanner/file_item.h"
#include "scanner/naming.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fputs("usage: gitlab_probe_bench BASE_URL PROJECT [REF] [PATH]\n", stderr);
    return 2;
  }
  const std::string project = argv[2];
  const std::string ref = argc > 3 ? argv[3] : "main";
  const std::string path = argc > 4 ? argv[4] : "";
  auto client = docferry::gitlab::NewClient(argv[1], "");

  auto tree = client->ListTree(project, ref, path);
  if (!tree) {
    fmt::print(stderr, "failed to fetch GitLab tree: {}\n", tree.error().message());
    return 1;
  }
  std::vector<docferry::scanner::FileItem> files;
  for (const auto& entry : *tree) {
    if (entry.Type != "blob" || !docferry::scanner::IsSupportedFile(entry.Path)) continue;
    auto bytes = client->GetRawFile(project, ref, entry.Path);
    if (!bytes) {
      fmt::print(stderr, "failed to download GitLab file {}: {}\n", entry.Path, bytes.error().message());
      return 1;
    }
    files.push_back(docferry::scanner::MakeFileItem(entry.Path, std::move(*bytes)));
  }

  std::string out;
  auto sink = std::back_inserter(out);
  fmt::format_to(sink, "🔍 Discovered {} file(s) for upload:\n", files.size());
  for (const auto& item : files) fmt::format_to(sink, "   • {}  ➔  [IRIS Doc: {}]\n", item.RelPath, item.DocName);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
