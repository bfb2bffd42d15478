// Decoding one page of a tree listing: which answers are pages, which are refused.
#include <gtest/gtest.h>

#include "gitlab/client.h"

namespace docferry::gitlab {
namespace {

TEST(GitLabTreePage, ReadsTheFiveMembersAndIgnoresTheRest) {
  // The members not asked for hold an object and a number, which would be refused in one of the
  // five. The empty object still counts as an item, so three come back.
  auto items = DecodeTreePage(R"([
    {"id":"7d70e02340bac451f281cecf0a980907974bd8be","name":"A.cls","type":"blob","path":"src/A.cls",
     "mode":"100644","extra":{"nested":[1,2]},"size":12},
    {"name":null,"type":"tree","path":"src"},
    {}
  ])");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 3u);
  const TreeItem& file = (*items)[0];
  EXPECT_EQ(file.ID, "7d70e02340bac451f281cecf0a980907974bd8be");
  EXPECT_EQ(file.Name, "A.cls");
  EXPECT_EQ(file.Type, "blob");
  EXPECT_EQ(file.Path, "src/A.cls");
  EXPECT_EQ(file.Mode, "100644");
  EXPECT_EQ((*items)[1].Name, "");  // null leaves the field empty
  EXPECT_EQ((*items)[1].Type, "tree");
  EXPECT_EQ((*items)[1].ID, "");    // missing too
  EXPECT_EQ((*items)[2].Path, "");
}

TEST(GitLabTreePage, NullAndEmptyArrayAreEmptyPages) {
  // White space around the value is allowed, unlike any other trailing text.
  for (const char* body : {"null", "[]", " [ ] \n", "\tnull "}) {
    auto items = DecodeTreePage(body);
    ASSERT_TRUE(items) << body << ": " << items.error().message();
    EXPECT_TRUE(items->empty()) << body;
  }
}

TEST(GitLabTreePage, RefusesAnythingButAnArrayOfItemObjects) {
  // An error object must be refused: taken for an empty page, it would look like a folder without
  // files. Null depends on its place: it is an empty page as the whole body and an empty field in
  // a member, but as an item it is refused. Items are numbered from 0, so the null after one good
  // item is reported as "tree item 1".
  struct Case {
    const char* body;
    const char* messagePart;
  } cases[] = {
      {"", "parse error"},
      {"<html>502</html>", "parse error"},
      {"[] []", "parse error"},  // trailing text
      {"[{\"path\":\"a\"}] x", "parse error"},
      {"[{\"path\":\"a\"}", "parse error"},  // cut short
      {R"({"message":"404 Tree Not Found"})", "expected an array of tree items, found an object"},
      {R"("[]")", "expected an array of tree items, found a string"},
      {"[1]", "tree item 0: expected an object, found a number"},
      {R"([{"path":"a"},null])", "tree item 1: expected an object, found null"},
      {R"([{"id":5}])", "tree item 0: member \"id\" is a number, not a string"},
      {R"([{"path":true}])", "tree item 0: member \"path\" is a boolean, not a string"},
      {R"([{"name":[]}])", "tree item 0: member \"name\" is an array, not a string"},
      {R"([{"type":{}}])", "tree item 0: member \"type\" is an object, not a string"},
      {R"([{"mode":100644}])", "tree item 0: member \"mode\" is a number, not a string"},
  };
  for (const Case& c : cases) {
    auto items = DecodeTreePage(c.body);
    // Stops the test if the body was accepted, since there is then no error to read below.
    ASSERT_FALSE(items) << c.body;
    // Only part of the message is compared, which leaves the parser's own wording and positions
    // free.
    EXPECT_NE(items.error().message().find(c.messagePart), std::string::npos)
        << c.body << " gave: " << items.error().message();
  }
}

}  // namespace
}  // namespace docferry::gitlab
