// Deleting documents: DELETE /v1/{ns}/docs with a list of names answers one item per name, in
// the request's order, each with the server's error text when that document was not deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "atelier/client.h"
#include "atelier/documents.h"
#include "util/error.h"

namespace docferry::atelier {

// One item of the answer.
struct DeletedItem {
  std::string Name;
  std::string Db;
  std::string Status;  // empty: deleted; otherwise why not ("... does NOT exist", a lock, a hook)
};

// Decodes the answer: "result" a list of items (or an object whose "content" is one).
Result<std::vector<DeletedItem>> DecodeDeleteResponse(std::string_view body);

// Sends one DELETE of `names`. Never sent twice: a deletion the server acted on must not be
// retried blind. Errors: those of the request routine (423 for a locked batch, ...), or
// "failed to unmarshal delete response: %w".
Result<std::vector<DeletedItem>> DeleteDocs(const Client& client, std::string_view ns,
                                            const std::vector<std::string>& names);

}  // namespace docferry::atelier
