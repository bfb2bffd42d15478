// The fast JSON reader: what it reads must be what the library reads, so anything the library
// would refuse (or it is unsure of) is given up, for the library to read.
#include "atelier/plain_json.h"

#include <gtest/gtest.h>

#include <string>

#include "atelier/documents.h"

namespace docferry::atelier {
namespace {

// Takes every event.
struct Accepting : nlohmann::json_sax<nlohmann::json> {
  // Returning true tells the reader to carry on. As no callback for a value refuses, the outcome
  // seen by the tests is decided by ReadPlainJson alone.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

PlainJsonOutcome readOnly(const std::string& text) {
  Accepting accepting;
  return ReadPlainJson(text, accepting);
}

TEST(ReadPlainJson, NumbersTheLibraryRefusesOrMightAreLeftToIt) {
  // A 1 with 400 zeros is 10^400, far past the largest double of about 1.8e308, though it has no
  // exponent to give it away.
  std::string huge = "1" + std::string(400, '0');
  // Leading zeros are not valid JSON, and 1e999 overflows. 1e-400 is different: it merely
  // underflows towards zero, and giving it up costs only a second reading.
  for (const std::string& number : {std::string("01"), std::string("-01"), std::string("00"), std::string("00.5"),
                                    std::string("1e999"), std::string("-1.5E+400"), huge, std::string("1e-400")}) {
    EXPECT_EQ(readOnly("[" + number + "]"), PlainJsonOutcome::GaveUp) << number;
  }
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and is still
  // read. The last number is the largest finite double, so the overflow check must not trigger
  // early.
  for (const char* number : {"0", "-0", "10", "0.5", "-1.5e3", "1E+2", "2e-300", "123456789012345678",
                             "18446744073709551616", "1.7976931348623157e308"}) {
    EXPECT_EQ(readOnly(std::string("[") + number + "]"), PlainJsonOutcome::Read) << number;
  }
}

// The number sits in a member the decoder does not use, yet a malformed one must still fail the
// answer. 1e-400 shows the handover: the fast reader gives it up, as tested above, and the answer
// decodes all the same.
TEST(DecodeDocumentsResponse, AMalformedNumberAnywhereFailsTheAnswer) {
  auto body = [](const char* number) {
    return std::string(R"({"result":{"content":[{"name":"A.mac","enc":false,"content":["x"],"n":)") + number + "}]}}";
  };
  for (const char* bad : {"01", "-00", "1e999"}) EXPECT_FALSE(DecodeDocumentsResponse(body(bad)).has_value()) << bad;
  for (const char* good : {"0", "1e-400", "1e300"}) {
    auto decoded = DecodeDocumentsResponse(body(good));
    ASSERT_TRUE(decoded) << good << ": " << decoded.error().message();
    ASSERT_EQ(decoded->Items.size(), 1u) << good;
    EXPECT_EQ(decoded->Items[0].Content, std::vector<std::string>{"x"}) << good;
  }
}

}  // namespace
}  // namespace docferry::atelier
