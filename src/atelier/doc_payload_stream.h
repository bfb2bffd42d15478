// The body of a document upload, made while it is sent: {"enc":false,"content":[...lines...]}
// exactly as EncodeDocPayload writes it, but never held whole. A large source file is then in
// memory once (its text), not twice (its text and its JSON). A binary document goes as
// {"enc":true,"content":[...base64 pieces...]} (atelier/binary_content.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "net/http_client.h"

namespace docferry::atelier {

// `lineAt(i)` gives line i of `lineCount`; it must stay valid, and give the same lines, for as
// long as the stream is sent (each attempt reads the lines again).
net::BodyStream StreamDocPayload(size_t lineCount, std::function<std::string_view(size_t)> lineAt);

// The body of a binary document: each piece is encoded as the pass reaches it. `bytes` must stay
// valid for as long as the stream is sent.
net::BodyStream StreamBinaryDocPayload(std::string_view bytes);

}  // namespace docferry::atelier
