// Whether two texts are close enough to diff. The edit script of two texts that differ on every
// line costs time that grows with the square of their length (minutes for a few hundred
// thousand lines); such a diff is no use to a reader either. This check answers in time that
// grows with the length times the bound, and gives way to Ctrl-C or SIGTERM.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace docferry::compare {

enum class EditBound { Within, Beyond, Cancelled };

// Within when `before` becomes `after` by at most `maxEdits` lines removed or added.
EditBound EditsWithin(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                      size_t maxEdits);

}  // namespace docferry::compare
