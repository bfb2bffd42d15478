// The namespace's listing is read as it is decoded; it must give what the JSON library's tree of
// the same body gives. A byte-order mark in front sends a body to the library's reader (the fast
// reader leaves it alone), so each body is decoded both ways and the two must agree.
#include "atelier/doc_names.h"

#include <gtest/gtest.h>

#include <string>

namespace docferry::atelier {
namespace {

std::string described(const Result<std::vector<NamespaceDocument>>& decoded) {
  if (!decoded) return "error: " + decoded.error().message();
  std::string text;
  for (const NamespaceDocument& document : *decoded) {
    text += document.Name + "|" + document.Cat + "|" + document.Ts + "|" + document.Db + "|" +
            (document.Upd ? (*document.Upd ? "upd" : "not upd") : "upd?") + "|" + (document.Gen ? "gen" : "-") + "\n";
  }
  return text;
}

TEST(DocNames, ReadAsDecodedGivesWhatTheLibrarysTreeGives) {
  const std::string item = R"({"name":"A.cls","cat":"CLS","ts":"2026-01-02 03:04:05.678","db":"USER","upd":true,"gen":false})";
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"status":{"errors":[]},"result":{"content":[)" + item + R"(,{"name":"B.mac","db":"LIB","gen":true}]}})",
       "A.cls|CLS|2026-01-02 03:04:05.678|USER|upd|-\nB.mac|||LIB|upd?|gen\n"},
      // Members of another type count as missing; a member named twice counts as its last value.
      {R"({"result":{"content":[{"name":"C.cls","cat":5,"db":["x"],"upd":"yes","gen":1,"name":"D.cls"}]}})",
       "D.cls||||upd?|-\n"},
      {R"({"result":{"content":[{"name":"E.cls","name":{"x":"y"}},{"cat":"CLS"},"F.cls",["G.cls"],null]}})", ""},
      {R"({"result":{"content":[)" + item + R"(]},"result":{"content":[]}})", ""},
      {R"({"result":{"content":[)" + item + R"(],"content":{}}})", "error: member \"result.content\": expected an array"},
      {R"({"result":{"content":[)" + item + R"(]},"Result":7})", "A.cls|CLS|2026-01-02 03:04:05.678|USER|upd|-\n"},
      {R"({"result":{"content":null}})", "error: member \"result.content\": expected an array"},
      {R"({"result":{}})", "error: member \"result.content\": expected an array"},
      {R"({"result":[]})", "error: member \"result\": expected an object"},
      {R"({"result":"none"})", "error: member \"result\": expected an object"},
      {R"({"status":{}})", "error: member \"result\" is missing"},
      {R"([{"result":{"content":[]}}])", "error: the answer is not a JSON object"},
      {"null", "error: the answer is not a JSON object"},
      {R"({"result":{"content":[)", "error: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(described(DecodeDocNames(c.body)), c.expected);
    EXPECT_EQ(described(DecodeDocNames("\xEF\xBB\xBF" + c.body)), c.expected);
  }
}

}  // namespace
}  // namespace docferry::atelier
