// Helper of upload_bench.sh, talking to a running fake_iris_server through the product's own
// Atelier client:
//   upload_bench time-upload URL USER PASS FILE REPEATS   median seconds of one upload of FILE
//   upload_bench stats URL                                the server's /_fake/stats answer

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atelier/client.h"
#include "scanner/lines.h"

namespace {

using namespace docferry;

int timeUpload(const std::string& url, const std::string& user, const std::string& password, const std::string& file,
               int repeats) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "upload_bench: cannot read {}\n", file);
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string content = bytes.str();
  std::vector<std::string> lines = scanner::ToLines(content);
  std::vector<std::string_view> views(lines.begin(), lines.end());

  auto client = atelier::NewClient(url, user, password);
  // The first request opens the connection and the session, as a run's server check does.
  if (auto info = client->ServerInfo(); !info) {
    fmt::print(stderr, "upload_bench: {}\n", info.error().message());
    return 1;
  }
  // A few uploads first, so that the figure is the steady one a long run sees, not the cost of
  // the first allocations on either side.
  for (int i = 0; i < 3; ++i) (void)client->UploadDocument("", "Bench.Probe.mac", views, true);
  std::vector<double> seconds;
  for (int i = 0; i < repeats; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto uploaded = client->UploadDocument("", "Bench.Probe.mac", views, true);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!uploaded) {
      fmt::print(stderr, "upload_bench: {}\n", uploaded.error().message());
      return 1;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  fmt::print("{:.6f}\n", seconds[seconds.size() / 2]);
  return 0;
}

int stats(const std::string& url) {
  auto client = atelier::NewClient(url, "", "");
  atelier::RequestOutcome outcome = client->doRequest("GET", url + "/_fake/stats", std::nullopt);
  if (outcome.Error) {
    fmt::print(stderr, "upload_bench: {}\n", outcome.Error->message());
    return 1;
  }
  fmt::print("{}\n", outcome.Body);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "time-upload") return timeUpload(args[1], args[2], args[3], args[4], std::atoi(args[5].c_str()));
  if (args.size() == 2 && args[0] == "stats") return stats(args[1]);
  fmt::print(stderr, "usage: upload_bench time-upload URL USER PASS FILE REPEATS | upload_bench stats URL\n");
  return 2;
}
