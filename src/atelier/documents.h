// Reading what the server holds: POST /v1/{ns}/docs with a list of document names answers one
// item per name, with the server's text of each document. Used to tell which local documents
// differ from the server's copies before anything is uploaded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/client.h"
#include "util/error.h"

namespace docferry::atelier {

// One item of the answer: a document as the server holds it, or why it could not be read.
struct ServerDocument {
  std::string Name;
  std::string Status;        // the server's error text ("... does NOT exist"); empty when read
  std::optional<bool> Enc;   // true: the content is base64 (binary), not text lines
  std::optional<bool> Upd;   // true: the compiled code is current with the source; may be missing
  std::string Ts;            // when the server last saved it; empty when not given
  std::string Db;            // the database that holds it; empty when not given
  bool HasLines = false;     // "content" was an array of texts (a missing document has a string)
  std::vector<std::string> Content;
  // False when a member had a type this program does not expect; such an item proves nothing.
  bool Understood = true;
};

// True when an item's status says the document does not exist (ERROR #16005).
bool SaysDocumentMissing(std::string_view status);

struct DocumentsResponse {
  // In the server's order, which is not the request's; a name asked twice comes back once.
  std::vector<ServerDocument> Items;
};

// Decodes the answer without building a tree of the body, handing each item to `onItem` as
// soon as it is complete, so that a caller can judge it and let it go: an answer of a few MB
// never has all its texts decoded at once. Items without a name are left out (nothing can be
// matched to them). Only a body that is not one JSON value, or a "result" or "content" of the
// wrong type, fails the decode. When a body has to be read a second time (the fast reader gave
// up on it), `onRestart` is called first: the items handed out so far come again.
Result<void> DecodeDocumentsEach(std::string_view body, const std::function<void(ServerDocument&&)>& onItem,
                                 const std::function<void()>& onRestart);
// The same, collecting the items.
Result<DocumentsResponse> DecodeDocumentsResponse(std::string_view body);

// POST /v1/{ns}/docs with the names as a JSON array, items handed out as DecodeDocumentsEach
// does. Safe to repeat: it changes nothing. Errors: those of the request routine, or
// "failed to unmarshal documents response: %w".
Result<void> ReadDocumentsEach(const Client& client, std::string_view ns, const std::vector<std::string>& names,
                               const std::function<void(ServerDocument&&)>& onItem,
                               const std::function<void()>& onRestart, size_t localTextBytes = 0);
// The same, collecting the items.
Result<DocumentsResponse> ReadDocuments(const Client& client, std::string_view ns,
                                        const std::vector<std::string>& names);

}  // namespace docferry::atelier
