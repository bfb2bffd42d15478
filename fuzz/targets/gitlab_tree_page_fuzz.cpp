// One page of a GitLab tree listing: the input is the response body.
#include "fuzz_targets.h"
#include "gitlab/client.h"

namespace docferry::fuzz {

int FuzzGitLabTreePage(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto items = gitlab::DecodeTreePage(body);
  if (!items) Require(!items.error().message().empty(), "a refused page says why");
  return 0;
}

}  // namespace docferry::fuzz
