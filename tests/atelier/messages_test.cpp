// The Atelier JSON messages: what the reader accepts and refuses, and the exact bytes the
// writer produces.
#include "atelier/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace docferry::atelier {
namespace {

using ::testing::HasSubstr;

// Feeds literal JSON bodies to the decoding functions and fixed lines or names to the encoding
// ones, with no server involved. The reader tests mark the border between what is refused, what is
// tolerated and what is kept as it came, and the writer tests compare whole strings. The tests
// share no state but this constant, the three UTF-8 bytes that stand in for an undecodable byte on
// both the reading and the writing side.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(AtelierReader, RefusesBodiesThatAreNotOneWellTypedValue) {
  struct Case {
    std::string body;
    std::string why;
  };
  // Whole values do not count as integers unless they are written as such, so 8.0 and 1e2 are
  // refused like 8.5. The range rows sit one past each end of int64_t: 9223372036854775808 would
  // still fit an unsigned 64-bit number, so parsing alone does not catch it. The last row shows
  // that one bad member fails the whole answer, even after good ones were read.
  const std::vector<Case> cases = {
      {"", "empty body"},
      {" \n\t", "white space only"},
      {"{", "malformed"},
      {"{} {}", "a second value"},
      {"{}x", "trailing bytes"},
      {"\xEF\xBB\xBF{}", "byte order mark is not white space"},
      {"[]", "the body must be an object"},
      {"\"text\"", "the body must be an object"},
      {R"({"result":{"content":{"api":"8"}}})", "api as text"},
      {R"({"result":{"content":{"api":8.5}}})", "fractional api"},
      {R"({"result":{"content":{"api":8.0}}})", "api written as a fraction"},
      {R"({"result":{"content":{"api":1e2}}})", "api with an exponent"},
      {R"({"result":{"content":{"api":9223372036854775808}}})", "api of 2^63"},
      {R"({"result":{"content":{"api":-9223372036854775809}}})", "api below -2^63"},
      {R"({"result":{"content":{"api":1e999}}})", "api past any floating-point number"},
      {R"({"console":[],"unknown":-1e999})", "a number past any floating-point number, even unread"},
      {"1e999", "a body that is one such number"},
      {R"({"result":{"content":{"version":5}}})", "version as a number"},
      {R"({"result":{"content":{"namespaces":"USER"}}})", "namespaces not a list"},
      {R"({"result":{"content":{"namespaces":[1]}}})", "a namespace that is no text"},
      {R"({"result":{"content":{"features":[["DEEPSEE"]]}}})", "a feature that is no object"},
      {R"({"result":{"content":[]}})", "content not an object"},
      {R"({"result":"x"})", "result not an object"},
      {R"({"status":{"errors":{}}})", "errors not a list"},
      {R"({"status":{"summary":false}})", "summary not a text"},
      {R"({"status":{"errors":[]},"result":{"content":{"version":"v","api":true}}})", "wrong type after good members"},
  };
  for (const Case& c : cases) {
    Result<SystemInfoResponse> decoded = DecodeSystemInfoResponse(c.body);
    // A failed expectation does not end the loop, so one run reports each row that was wrongly
    // accepted.
    EXPECT_FALSE(decoded.has_value()) << c.why << ": " << c.body;
  }
}

TEST(AtelierReader, ReadsAServerInfoAnswer) {
  Result<SystemInfoResponse> decoded = DecodeSystemInfoResponse(
      R"({"status":{"errors":[],"summary":""},"console":[],"result":{"content":{"version":"IRIS 2024.1",)"
      R"("id":"98E1697E","api":8,"features":[{"name":"DEEPSEE","enabled":true}],"namespaces":["%SYS","USER"]}}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const SystemInfoContent& content = decoded->Result.Content;
  EXPECT_EQ(content.Version, "IRIS 2024.1");
  EXPECT_EQ(content.ID, "98E1697E");
  EXPECT_EQ(content.API, 8);
  ASSERT_EQ(content.Features.size(), 1u);
  // Features keep their members by name, and at() throws when one is absent, so a dropped member
  // fails the test instead of comparing against a default.
  EXPECT_EQ(content.Features[0].at("name"), "DEEPSEE");
  EXPECT_EQ(content.Features[0].at("enabled"), true);
  EXPECT_EQ(content.Namespaces, (std::vector<std::string>{"%SYS", "USER"}));
}

// Null, whether for the whole body or for a member, leaves the default in place: an empty text or
// 0. Member names match in any letter case, and unknown members are skipped however deep they go.
// The two 19-digit numbers are the exact ends of int64_t, the neighbours of the rows refused
// above.
TEST(AtelierReader, AcceptsWhatALenientServerSends) {
  struct Case {
    std::string body;
    std::string version;
    int64_t api;
  };
  const std::vector<Case> cases = {
      {"null", "", 0},
      {" \r\n{}\n ", "", 0},
      {R"({"status":null,"console":null,"result":null})", "", 0},
      {R"({"result":{"content":{"version":null,"api":null,"features":null,"namespaces":null}}})", "", 0},
      {R"({"Result":{"CONTENT":{"Version":"v","API":7}}})", "v", 7},
      {R"({"extra":{"deep":[1,{"x":null}]},"result":{"more":1,"content":{"unknown":{},"version":"v"}}})", "v", 0},
      {R"({"result":{"content":{"api":9223372036854775807}}})", "", INT64_MAX},
      {R"({"result":{"content":{"api":-9223372036854775808}}})", "", INT64_MIN},
      {R"({"result":{"content":{"namespaces":["USER",null]}}})", "", 0},
  };
  for (const Case& c : cases) {
    Result<SystemInfoResponse> decoded = DecodeSystemInfoResponse(c.body);
    // This has to be an ASSERT, because the lines below dereference the result. The streamed error
    // is evaluated only when the assertion fails, so error() is not called on a decoded value.
    ASSERT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().message();
    EXPECT_EQ(decoded->Result.Content.Version, c.version) << c.body;
    EXPECT_EQ(decoded->Result.Content.API, c.api) << c.body;
  }
}

TEST(AtelierReader, ReportsWhichMemberHadTheWrongType) {
  Result<SystemInfoResponse> decoded = DecodeSystemInfoResponse(R"({"result":{"content":{"api":"8"}}})");
  ASSERT_FALSE(decoded.has_value());
  // The message gives the dotted path from the root of the body, then the expected type and the
  // one found. The whole text is compared, so rewording it in the reader breaks this test.
  EXPECT_EQ(decoded.error().message(), "member \"result.content.api\": expected an integer within the signed 64-bit range, got string");
}

// Status errors may mix plain texts and objects, and both stay in the list in the order they were
// sent. The entries of the result content are kept whatever their type: here an object, a text, a
// number and a null make four.
TEST(AtelierReader, DecodesCompileErrorsGivenAsTextsOrObjects) {
  Result<CompileResponse> decoded = DecodeCompileResponse(
      R"({"status":{"errors":["ERROR #5030: plain",{"error":"ERROR #5030: An error occurred while compiling class 'Demo.Bad'",)"
      R"("code":5030,"domain":"%ObjectErrors","id":"ClassCompileError","params":["Demo.Bad"]}],)"
      R"("summary":"ERROR #5030: plain"},"console":["","Compiling class Demo.Bad","Detected 1 errors during compilation.",""],)"
      R"("result":{"content":[{"name":"Demo.Bad.cls"},"x",3,null]}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->Status.Errors.size(), 2u);
  EXPECT_EQ(decoded->Status.Errors[0], "ERROR #5030: plain");
  EXPECT_EQ(decoded->Status.Errors[1].at("code"), 5030);
  EXPECT_EQ(decoded->Status.Errors[1].at("params"), nlohmann::json::array({"Demo.Bad"}));
  EXPECT_EQ(decoded->Status.Summary, "ERROR #5030: plain");
  // Empty console lines count too: two of the four are "".
  EXPECT_EQ(decoded->Console.size(), 4u);
  EXPECT_EQ(decoded->Result.Content.size(), 4u);

  // The console must be a list, and a list of texts. The content must be a list here, although the
  // server-info answer has an object under the same name.
  EXPECT_FALSE(DecodeCompileResponse(R"({"console":"one line"})").has_value());
  EXPECT_FALSE(DecodeCompileResponse(R"({"console":[1]})").has_value());
  EXPECT_FALSE(DecodeCompileResponse(R"({"result":{"content":{}}})").has_value());
}

// Members the response type is not checked for, such as upd, enc and flags, do not disturb the
// decoding. The status inside the result is a text, so the number 0 is refused below even though
// it might look like an empty status.
TEST(AtelierReader, DecodesAnUploadAnswer) {
  Result<DocResponse> decoded = DecodeDocResponse(
      R"({"status":{"errors":[],"summary":""},"console":[],"result":{"name":"Demo.App.cls","db":"USER",)"
      R"("ts":"2026-12-16 10:11:12.345","upd":true,"cat":"CLS","status":"","enc":false,"flags":0,"content":[]}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->Result.Name, "Demo.App.cls");
  EXPECT_EQ(decoded->Result.DB, "USER");
  EXPECT_EQ(decoded->Result.TS, "2026-12-16 10:11:12.345");
  EXPECT_EQ(decoded->Result.Cat, "CLS");
  EXPECT_EQ(decoded->Result.Status, "");

  EXPECT_FALSE(DecodeDocResponse(R"({"result":{"status":0}})").has_value());
  EXPECT_FALSE(DecodeDocResponse(R"({"console":[{}]})").has_value());
}

TEST(AtelierReader, ReplacesBytesThatAreNotUtf8InsteadOfFailing) {
  // The byte E9 opens a three-byte UTF-8 sequence, but a space follows it, so it is invalid and
  // becomes one U+FFFD while the text around it survives.
  Result<CompileResponse> decoded = DecodeCompileResponse("{\"console\":[\"caf\xE9 ok\"]}");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->Console, std::vector<std::string>{"caf" + kReplacement + " ok"});
  // The replacement helps only inside a text. After the closing brace the same byte is trailing
  // content, and the body is refused.
  EXPECT_FALSE(DecodeCompileResponse("{\"console\":[]}\xE9").has_value());
}

TEST(AtelierReader, RefusesNumbersPastAnyDoubleWithoutCrashing) {
  // One number sits in a list the compile decoder keeps, the other in a member named x that it has
  // no use for. Both must fail, since the number is refused while parsing, before it matters who
  // wants it.
  for (const char* body : {R"({"console":[],"result":{"content":[1e999]}})", R"({"result":{"name":"a","x":-2E+400}})"}) {
    Result<CompileResponse> compiled = DecodeCompileResponse(body);
    ASSERT_FALSE(compiled.has_value()) << body;
    EXPECT_THAT(compiled.error().message(), HasSubstr("number overflow")) << body;
    EXPECT_FALSE(DecodeDocResponse(body).has_value()) << body;
  }
}

TEST(AtelierReader, RefusesAbsurdNestingWithoutCrashing) {
  // With the two objects and the errors list around them, the brackets nest 200003 deep here and
  // 103 deep in the accepted body below. A reader that recursed once per level without a limit
  // could run out of stack on the first, so the limit has to lie between the two.
  std::string deep = R"({"status":{"errors":[)" + std::string(200000, '[') + std::string(200000, ']') + "]}}";
  EXPECT_FALSE(DecodeCompileResponse(deep).has_value());
  std::string fine = R"({"status":{"errors":[)" + std::string(100, '[') + std::string(100, ']') + "]}}";
  EXPECT_TRUE(DecodeCompileResponse(fine).has_value());
  // Brackets inside texts do not count.
  EXPECT_TRUE(DecodeCompileResponse(R"({"console":[")" + std::string(5000, '[') + R"("]})").has_value());
}

TEST(AtelierWriter, WritesDocPayloadsExactly) {
  struct Case {
    std::vector<std::string_view> lines;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"enc":false,"content":[]})"},
      {{""}, R"({"enc":false,"content":[""]})"},
      {{"Class Demo.App", "{", "}"}, R"({"enc":false,"content":["Class Demo.App","{","}"]})"},
      {{R"(<a href="x">&amp;</a>)"}, R"({"enc":false,"content":["<a href=\"x\">&amp;</a>"]})"},
      {{"back\\slash\ttab\x01\x1F\r"}, R"({"enc":false,"content":["back\\slash\ttab\u0001\u001f\r"]})"},
      {{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}, "{\"enc\":false,\"content\":[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]}"},
      // Each byte that is not part of valid UTF-8 becomes U+FFFD on its own.
      {{"caf\xE9 ok"}, "{\"enc\":false,\"content\":[\"caf" + kReplacement + " ok\"]}"},
      {{"\xE9\x80t"}, "{\"enc\":false,\"content\":[\"" + kReplacement + kReplacement + "t\"]}"},
      {{"\xED\xA0\x80", "\xC0\xAF"},
       "{\"enc\":false,\"content\":[\"" + kReplacement + kReplacement + kReplacement + "\",\"" + kReplacement +
           kReplacement + "\"]}"},
      {{std::string_view("nul\0end", 7)}, R"({"enc":false,"content":["nul\u0000end"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeDocPayload(c.lines), c.expected);
}

TEST(AtelierWriter, WritesNameListsExactly) {
  // No names still make a valid JSON array, not null or an empty body.
  EXPECT_EQ(EncodeNameList({}), "[]");
  EXPECT_EQ(EncodeNameList({"A.cls", "B b.mac", "Q\"uote.inc"}), R"(["A.cls","B b.mac","Q\"uote.inc"])");
}

}  // namespace
}  // namespace docferry::atelier
