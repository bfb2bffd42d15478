#include "compare/edit_bound.h"

#include <span>
#include <string>
#include <unordered_map>

#include "util/cancel.h"

namespace docferry::compare {
namespace {

// Every line of one side that has no partner among the other side's lines must be removed or
// added: a lower bound of the edits, found in one pass.
size_t unpairedLines(std::span<const std::string_view> before, std::span<const std::string_view> after) {
  std::unordered_map<std::string_view, long> balance;
  for (std::string_view line : before) ++balance[line];
  for (std::string_view line : after) --balance[line];
  size_t unpaired = 0;
  for (const auto& [line, count] : balance) unpaired += static_cast<size_t>(count < 0 ? -count : count);
  return unpaired;
}

}  // namespace

EditBound EditsWithin(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                      size_t maxEdits) {
  // Lines the two share at their start and their end cost nothing.
  size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  std::span<const std::string_view> a(before.data() + head, before.size() - head - tail);
  std::span<const std::string_view> b(after.data() + head, after.size() - head - tail);
  if (a.size() + b.size() <= maxEdits) return EditBound::Within;
  if (unpairedLines(a, b) > maxEdits) return EditBound::Beyond;

  // Myers' greedy search, one round per number of edits: furthest[k] is how far into `a` the
  // best path with diagonal k (x - y) has come.
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  const long limit = static_cast<long>(maxEdits);
  std::vector<long> furthest(2 * limit + 3, 0);
  auto at = [&](long k) -> long& { return furthest[static_cast<size_t>(k + limit + 1)]; };
  for (long d = 0; d <= limit; ++d) {
    if (CancelRequested()) return EditBound::Cancelled;
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) return EditBound::Within;
    }
  }
  return EditBound::Beyond;
}

}  // namespace docferry::compare
