/*
 * Cuts a document's bytes into base64 pieces for upload, and joins a server's pieces back into
 * bytes to compare them with local content.
 */
#include "atelier/binary_content.h"

#include "util/base64.h"

namespace docferry::atelier {

std::vector<std::string> EncodeBinaryPieces(std::string_view bytes) {
  std::vector<std::string> pieces;
  pieces.reserve(bytes.size() / kBinaryPieceBytes + 1);
  // The body runs once even for no bytes, which yields the single empty piece.
  do {
    const std::string_view piece = bytes.substr(0, kBinaryPieceBytes);
    pieces.push_back(Base64Encode(piece));
    bytes.remove_prefix(piece.size());
  } while (!bytes.empty());
  return pieces;
}

std::optional<std::string> DecodeBinaryPieces(const std::vector<std::string>& pieces) {
  std::string bytes;
  for (const std::string& piece : pieces) {
    // Each piece is decoded by itself, as it was encoded by itself and may end in padding.
    std::optional<std::string> decoded = Base64Decode(piece);
    if (!decoded) return std::nullopt;
    bytes += *decoded;
  }
  return bytes;
}

bool SameBytesAsServer(std::string_view bytes, const std::vector<std::string>& pieces) {
  std::optional<std::string> server = DecodeBinaryPieces(pieces);
  // Pieces that cannot be decoded count as different content.
  return server && *server == bytes;
}

}  // namespace docferry::atelier
