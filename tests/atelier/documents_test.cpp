// Reading the server's copies: how an answer of POST .../docs is decoded, and the request that
// reaches the fake server, which answers the way a real one does.
#include "atelier/documents.h"

#include <gtest/gtest.h>

#include "fakes/fake_http.h"
#include "fakes/fake_iris.h"
#include "net/http_client.h"

namespace docferry::atelier {
namespace {

using fakes::FakeIris;

// Packs items of many shapes into one answer, so it also proves that an item the decoder cannot
// use does not spoil the ones after it. The raw strings are joined by the compiler; only the lone
// \xE9 byte stands outside them, because a raw string would keep the escape as four characters.
TEST(DecodeDocumentsResponse, ReadsEachItemAndToleratesWhatItCannotUse) {
  auto decoded = DecodeDocumentsResponse(
      R"({"status":{"errors":[],"summary":""},"console":[],"result":{"content":[)"
      R"({"name":"Demo.App.cls","db":"USER","ts":"2026-12-16 10:11:12.345","upd":true,"cat":"CLS","status":"",)"
      R"("enc":false,"content":["Class Demo.App","{","}",""],"console":[],"extra":{"nested":[1,{"content":5}]}},)"
      R"({"name":"x.mac","db":"","ts":"","cat":"RTN","status":"ERROR #16005: Document 'x.mac' does NOT exist",)"
      R"("enc":false,"content":"","console":[]},)"
      R"({"Name":"Upper.mac","ENC":false,"Content":["caf)"
      "\xE9"
      R"("],"Upd":"yes"},)"
      R"({"name":"Odd.mac","enc":"no","content":["a",7,["b"]]},)"
      R"({"name":"Esc.mac","enc":false,"content":["q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",""],"n":-1.5e3},)"
      R"({"db":"USER","content":["no name"]}, 42, null]}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  const std::vector<ServerDocument>& items = decoded->Items;
  // The array has eight elements and five become items: the object without a name, the 42 and the
  // null are dropped without an error. This must be an ASSERT, since the lines below index up to
  // items[4].
  ASSERT_EQ(items.size(), 5u);

  EXPECT_EQ(items[0].Name, "Demo.App.cls");
  EXPECT_TRUE(items[0].Understood && items[0].HasLines);
  EXPECT_EQ(items[0].Enc, false);
  EXPECT_EQ(items[0].Upd, true);
  EXPECT_EQ(items[0].Content, (std::vector<std::string>{"Class Demo.App", "{", "}", ""}));

  // An item for a document the server does not have carries "content":"" instead of an array. That
  // form is still understood, but it has no lines, which differs from an array holding no lines.
  EXPECT_EQ(items[1].Status, "ERROR #16005: Document 'x.mac' does NOT exist");
  EXPECT_FALSE(items[1].HasLines);
  EXPECT_FALSE(items[1].Upd.has_value());
  EXPECT_TRUE(items[1].Understood);

  // Member names in another letter case fill the same fields; a byte that is not UTF-8 is
  // read as U+FFFD; an "upd" that is not a boolean counts as missing.
  EXPECT_EQ(items[2].Name, "Upper.mac");
  // The single byte E9 is not valid UTF-8 on its own and becomes the three bytes EF BF BD, the
  // encoding of U+FFFD.
  EXPECT_EQ(items[2].Content, std::vector<std::string>{"caf\xEF\xBF\xBD"});
  EXPECT_FALSE(items[2].Upd.has_value());
  EXPECT_TRUE(items[2].Understood);

  // An "enc" that is a string and a content array holding a number and an array do not remove the
  // item; it stays in the list, named but marked as not understood.
  EXPECT_EQ(items[3].Name, "Odd.mac");
  EXPECT_FALSE(items[3].Understood);

  EXPECT_EQ(items[4].Content, (std::vector<std::string>{"q\"\\/\b\f\n\r\t\u00e9\U0001F600", ""}));
  EXPECT_TRUE(items[4].Understood);
}

TEST(DecodeDocumentsResponse, DeepNestingIsReadByTheLibrarysParserWithTheSameResult) {
  // 200 nested arrays, placed in a member the decoder has no field for, must neither fail the
  // answer nor change the item around them.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string body = R"({"result":{"content":[{"name":"A.mac","enc":false,"upd":true,"content":["x"],"extra":)" + deep +
                     "}]}}";
  auto decoded = DecodeDocumentsResponse(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->Items.size(), 1u);
  EXPECT_EQ(decoded->Items[0].Content, std::vector<std::string>{"x"});
  EXPECT_TRUE(decoded->Items[0].Understood);
  // One bracket too many after the complete value is still an error, so deep nesting does not
  // loosen the check for trailing text.
  EXPECT_FALSE(DecodeDocumentsResponse(body + "]").has_value());
}

TEST(DecodeDocumentsResponse, FailsOnlyWhenTheAnswerIsNotOneUsableJsonValue) {
  // A null or absent value at any of these levels means no documents. DecodeDocNames differs: it
  // reports an error for a null answer, result or content.
  for (const char* empty : {"null", R"({"result":null})", R"({"result":{"content":null}})", R"({"console":[]})"}) {
    auto decoded = DecodeDocumentsResponse(empty);
    ASSERT_TRUE(decoded) << empty << ": " << decoded.error().message();
    EXPECT_TRUE(decoded->Items.empty()) << empty;
  }
  // A value of the wrong type, text after the JSON value, a body cut short and a body that is not
  // JSON must all fail, rather than pass as an empty list.
  for (const char* bad : {"", "[]", R"({"result":"x"})", R"({"result":{"content":{}}})", R"({"result":{}} x)",
                          R"({"result":{"content":[)", "<html>gateway</html>"}) {
    EXPECT_FALSE(DecodeDocumentsResponse(bad).has_value()) << bad;
  }
}

TEST(ReadDocuments, PostsTheNamesAndMatchesTheServersAnswer) {
  FakeIris server;
  server.StoreDocument("%SYS", "B.mac", {"ROUTINE B"}, false);
  server.StoreDocument("%SYS", "Demo.App.cls", {"Class Demo.App", "{", "}"});
  auto client = NewClient(server.url(), "", "");

  // B.mac is asked for twice and one name does not exist. The names go out unchanged, duplicates
  // included, and the % of the namespace becomes %25 in the path.
  auto read = ReadDocuments(*client, "%SYS", {"Missing.inc", "Demo.App.cls", "B.mac", "B.mac"});
  ASSERT_TRUE(read) << read.error().message();
  const fakes::RecordedRequest request = server.Requests().back();
  EXPECT_EQ(request.method + " " + request.target, "POST /api/atelier/v1/%25SYS/docs");
  EXPECT_EQ(request.Header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"(["Missing.inc","Demo.App.cls","B.mac","B.mac"])");

  // The server's order, once per name; a class's text ends with an empty line.
  ASSERT_EQ(read->Items.size(), 3u);
  // B.mac was stored with false as its last argument and comes back with Upd false; the class,
  // stored without that argument, comes back with true.
  EXPECT_EQ(read->Items[0].Name, "B.mac");
  EXPECT_EQ(read->Items[0].Upd, false);
  EXPECT_EQ(read->Items[1].Name, "Demo.App.cls");
  EXPECT_EQ(read->Items[1].Content, (std::vector<std::string>{"Class Demo.App", "{", "}", ""}));
  EXPECT_EQ(read->Items[1].Upd, true);
  EXPECT_EQ(read->Items[2].Name, "Missing.inc");
  EXPECT_EQ(read->Items[2].Status, "ERROR #16005: Document 'Missing.inc' does NOT exist");
  EXPECT_FALSE(read->Items[2].HasLines);

  // The fake refuses other content types, as the server does.
  net::HttpClient http;
  auto plain = http.Send(net::HttpRequest{.Method = "POST",
                                          .Url = server.url() + "/api/atelier/v1/USER/docs",
                                          .Headers = {{"Content-Type", "text/plain"}},
                                          .Body = R"(["B.mac"])"});
  // A refusal by the server is still a completed exchange, so Send succeeds and the 415 is found
  // in the status.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Status, 415);
}

TEST(ReadDocuments, AnOldServerOrAnUnreadableAnswerIsAnError) {
  FakeIris server(fakes::FakeIrisOptions{.documentsEndpoint = false});
  auto read = ReadDocuments(*NewClient(server.url(), "", ""), "", {"A.mac"});
  ASSERT_FALSE(read);
  // The message joins the HTTP status with the start of the body, so a server lacking the endpoint
  // can be told from an answer that could not be decoded.
  EXPECT_TRUE(read.error().message().starts_with("Atelier API error (HTTP 404): <!DOCTYPE html>"))
      << read.error().message();

  // A gateway's page with a 200 status cannot be read.
  fakes::FakeHttpServer gateway([](const fakes::RecordedRequest&) { return fakes::Reply{.body = "<html>ok</html>"}; });
  auto page = ReadDocuments(*NewClient(gateway.url(), "", ""), "", {"A.mac"});
  ASSERT_FALSE(page);
  // Only the prefix is compared, because the rest is the decoder's own description of what went
  // wrong.
  EXPECT_TRUE(page.error().message().starts_with("failed to unmarshal documents response: ")) << page.error().message();
}

}  // namespace
}  // namespace docferry::atelier
