/*
 * Ends the process through abort() on a false condition, naming the property on stderr first.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

namespace docferry::fuzz {

void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

}  // namespace docferry::fuzz
