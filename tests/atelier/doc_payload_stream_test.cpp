#include "atelier/doc_payload_stream.h"

#include <gtest/gtest.h>

#include "atelier/messages.h"

namespace docferry::atelier {
namespace {

// Sends the whole stream through pieces of `capacity` bytes.
std::string drain(const net::BodyStream& stream, size_t capacity) {
  auto read = stream.Open();
  std::string out, buffer(capacity, '\0');
  for (size_t n; (n = read(buffer.data(), buffer.size())) > 0;) out.append(buffer, 0, n);
  return out;
}

// The streamed body is the body EncodeDocPayload writes, byte for byte, with its declared size,
// also for lines longer than the pieces it is made in (cut next to characters of several bytes
// and bytes that are not UTF-8), and again on a second pass (a retry).
TEST(DocPayloadStream, SendsWhatTheEncoderWrites) {
  std::string longLine;
  while (longLine.size() < 200000) longLine += "é\"\\\t€x\xFF";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"ROUTINE A", "", " quit"},
      {"tab\there", "\x01\x1f", "bad \xC3 byte", "ok é"},
      {longLine, "after", longLine.substr(1)},
  };
  for (const std::vector<std::string>& lines : cases) {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    const std::string expected = EncodeDocPayload(views);
    net::BodyStream stream = StreamDocPayload(lines.size(), [&](size_t i) { return std::string_view(lines[i]); });
    EXPECT_EQ(stream.Size, expected.size());
    for (size_t capacity : {1, 7, 16384, 1 << 20}) EXPECT_EQ(drain(stream, capacity), expected) << capacity;
  }
}

}  // namespace
}  // namespace docferry::atelier
