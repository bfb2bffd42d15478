#include "atelier/binary_content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "atelier/doc_payload_stream.h"
#include "util/base64.h"

namespace docferry::atelier {
namespace {

std::string bytesOfSize(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

std::string drain(const net::BodyStream& stream) {
  auto read = stream.Open();
  std::string out, buffer(5000, '\0');
  for (size_t n; (n = read(buffer.data(), buffer.size())) > 0;) out.append(buffer, 0, n);
  return out;
}

// Binary content goes as base64 pieces of 24,573 bytes each ("enc":true), every piece but the
// last without padding and under the server's 32 KB strings; the pieces give the bytes back.
TEST(BinaryContent, TravelsAsBase64PiecesThatGiveTheBytesBack) {
  const size_t sizes[] = {0, 1, 24572, 24573, 24574, 2 * 24573 + 10};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string bytes = bytesOfSize(size);
    const std::vector<std::string> pieces = EncodeBinaryPieces(bytes);
    EXPECT_EQ(pieces.size(), std::max<size_t>(1, (size + kBinaryPieceBytes - 1) / kBinaryPieceBytes));
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), 32764u);
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].find('='), std::string::npos);
      }
    }
    EXPECT_EQ(DecodeBinaryPieces(pieces), bytes);
    EXPECT_TRUE(SameBytesAsServer(bytes, pieces));
    EXPECT_FALSE(SameBytesAsServer(bytes + "x", pieces));

    const std::string body = drain(StreamBinaryDocPayload(bytes));
    EXPECT_EQ(StreamBinaryDocPayload(bytes).Size, body.size());
    const nlohmann::json json = nlohmann::json::parse(body);
    EXPECT_EQ(json, (nlohmann::json{{"enc", true}, {"content", pieces}}));
  }
}

TEST(BinaryContent, RefusesWhatIsNotBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},           {"QQ==", "A"},       {"QUI=", "AB"},    {"QUJD", "ABC"},  {"/+/v", "\xFF\xEF\xEF"},
      {"QQ=", std::nullopt}, {"Q===", std::nullopt}, {"QQ==QUJD", std::nullopt}, {"QU-D", std::nullopt},
      {"QUJD\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  EXPECT_EQ(DecodeBinaryPieces({"QUI=", "not base64!"}), std::nullopt);
  EXPECT_FALSE(SameBytesAsServer("AB", {"QUI=", "not base64!"}));
}

}  // namespace
}  // namespace docferry::atelier
