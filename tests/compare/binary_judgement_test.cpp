#include <gtest/gtest.h>

#include "atelier/binary_content.h"
#include "compare/unchanged_check.h"

namespace docferry::compare {
namespace {

// A document whose content is bytes is unchanged only when the server holds the same bytes as
// base64 pieces ("enc":true); text lines, other bytes or pieces that are not base64 are a change.
TEST(BinaryJudgement, ComparesTheBytesTheServersPiecesHold) {
  scanner::FileItem local;
  local.DocName = "Logo.gbl";
  local.Form = kinds::ContentForm::Bytes;
  local.RawBytes = std::string("\x89PNG\r\n\x1a\n\0\xFF", 10) + std::string(30000, '\x01');
  auto copy = [&](std::optional<bool> enc, std::vector<std::string> content) {
    atelier::ServerDocument server;
    server.Name = local.DocName;
    server.Enc = enc;
    server.Upd = true;
    server.HasLines = true;
    server.Content = std::move(content);
    return server;
  };
  struct Case {
    atelier::ServerDocument server;
    bool unchanged;
    std::string why;
  };
  const Case cases[] = {
      {copy(true, atelier::EncodeBinaryPieces(local.RawBytes)), true, ""},
      {copy(true, atelier::EncodeBinaryPieces(local.RawBytes + "x")), false, "the bytes differ"},
      {copy(true, {"not base64!"}), false, "the bytes differ"},
      {copy(false, {"\x89PNG"}), false, "the server's copy is not base64 pieces"},
      {copy(std::nullopt, {}), false, "the server's copy is not base64 pieces"},
  };
  for (const Case& c : cases) {
    Judgement judgement = JudgeAgainstServerCopy(local, &c.server);
    EXPECT_EQ(judgement.Unchanged, c.unchanged) << c.why;
    EXPECT_EQ(judgement.Why, c.why);
  }
}

}  // namespace
}  // namespace docferry::compare
