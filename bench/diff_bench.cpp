// diff_bench: how long -diff takes for one long class with one changed line.
//
//   diff_bench [LINES]     (default 20000)
//
// Builds a class of LINES lines, changes one line in its middle, and times the unified diff of
// the two (the same code -diff runs) over several rounds; prints the median and its ratio to
// 100 ms, the figure the diff must stay well under.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "compare/text_diff.h"

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::vector<std::string> before = {"Class Bench.Long Extends %Persistent", "{"};
  for (size_t i = 0; before.size() + 1 < count; ++i) {
    before.push_back(fmt::format("ClassMethod M{}() As %Status", i));
    before.push_back("{");
    before.push_back(fmt::format("  set x = $get(^Bench.Data({}), \"default\")", i));
    before.push_back("  quit $$$OK");
    before.push_back("}");
    before.push_back("");
  }
  before.resize(count - 1);
  before.push_back("}");
  std::vector<std::string> after = before;
  after[count / 2] = "  set changed = 1";

  std::vector<std::string_view> a(before.begin(), before.end()), b(after.begin(), after.end());
  std::vector<double> millis;
  size_t size = 0;
  for (int round = 0; round < 15; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::string hunks = docferry::compare::UnifiedHunks(a, b);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    size = hunks.size();
  }
  std::sort(millis.begin(), millis.end());
  double median = millis[millis.size() / 2];
  fmt::print("diff of a {}-line class with one changed line: median {:.3f} ms over {} rounds ({} bytes of hunks); "
             "{:.3f} of 100 ms: {}\n",
             count, median, millis.size(), size, median / 100.0, median < 100.0 ? "PASS" : "FAIL");
  return median < 100.0 ? 0 : 1;
}
