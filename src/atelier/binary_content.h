// The content of a binary document as the Atelier API carries it ("enc":true): the bytes cut
// into pieces of 24,573 bytes, a multiple of 3, so that each piece encodes to base64 without
// padding (but the last) in at most 32,764 characters, under the server's 32 KB string limit.
// The server appends the decoded pieces; its answers give the document back the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docferry::atelier {

inline constexpr size_t kBinaryPieceBytes = 24573;

// The base64 pieces of `bytes`; one empty piece for no bytes, as servers fail on an empty list.
std::vector<std::string> EncodeBinaryPieces(std::string_view bytes);

// The bytes the server's pieces hold; nothing when a piece is not base64.
std::optional<std::string> DecodeBinaryPieces(const std::vector<std::string>& pieces);

// True when the server's pieces hold exactly `bytes`.
bool SameBytesAsServer(std::string_view bytes, const std::vector<std::string>& pieces);

}  // namespace docferry::atelier
