// What a namespace holds: GET /v1/{ns}/docnames/*/* lists every document the namespace sees,
// with the database each one is stored in. Used to find the documents a tree no longer has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/client.h"
#include "util/error.h"

namespace docferry::atelier {

// One listed document.
struct NamespaceDocument {
  std::string Name;
  std::string Cat;
  std::string Ts;
  std::string Db;  // the database that holds it: the namespace's own, a library, or a mapped one
  std::optional<bool> Upd;
  bool Gen = false;
};

// Decodes the listing's body; items without a name are left out.
Result<std::vector<NamespaceDocument>> DecodeDocNames(std::string_view body);

// GET /v1/{ns}/docnames/*/* without generated documents, in the server's order. Safe to
// repeat. Errors: those of the request routine, or "failed to unmarshal docnames response: %w".
// With `webFiles`, GET .../docnames/CSP/* as well, its documents not listed already appended:
// a server need not count web files among "*".
Result<std::vector<NamespaceDocument>> ListDocNames(const Client& client, std::string_view ns, bool webFiles = false);

}  // namespace docferry::atelier
