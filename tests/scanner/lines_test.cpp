/*
 * Checks how file bytes become lines and how a path with its bytes becomes a file record.
 * SplitLines gives offsets and sizes within the content, while ToLines gives the lines as strings,
 * and the two must agree. MakeFileItem builds on the same line rules and adds the normalized path,
 * the document name and the category.
 */
#include "scanner/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/file_item.h"

namespace docferry::scanner {
namespace {

using Lines = std::vector<std::string>;

TEST(ToLines, SplitsAtEveryKindOfLineEnd) {
  struct Case {
    std::string content;
    Lines lines;
  };
  // A line end closes a line and does not open another, so "a" and "a\n" give the same result
  // while "a\n\n" adds an empty line. Bytes that are not valid UTF-8, a byte order mark and a zero
  // byte pass through untouched.
  std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\r", {""}},
      {"\r\n", {""}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      // The lone carriage return ends a line of its own before the pair.
      {"a\r\r\n", {"a", ""}},
      {"a\n\r", {"a", ""}},
      {"a\rb", {"a", "b"}},
      {"\n\nlast", {"", "", "last"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"\xFF\xFE\n\xC3", {"\xFF\xFE", "\xC3"}},
      {"\xEF\xBB\xBF" "Class A.B\r\n", {"\xEF\xBB\xBF" "Class A.B"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLines(c.content), c.lines) << ::testing::PrintToString(c.content);
  }
}

TEST(SplitLines, GivesPlacesOfTheSameLinesAsToLines) {
  std::string content = "first\r\n\rthird\nfourth";
  std::vector<LineSpan> spans = SplitLines(content);
  ASSERT_EQ(spans.size(), 4u);
  Lines fromSpans;
  for (const LineSpan& span : spans) fromSpans.push_back(content.substr(span.Offset, span.Size));
  EXPECT_EQ(fromSpans, ToLines(content));
  // "first" and its line end take offsets 0 to 6 and the lone carriage return is at 7, so "third"
  // starts at 8.
  EXPECT_EQ(spans[2].Offset, 8u);
}

TEST(MakeFileItem, FillsEveryFieldFromPathAndBytes) {
  // The name comes from the class declared in the content, Demo.X, and not from the path, which
  // would suggest Main.
  FileItem item = MakeFileItem("Demo\\App\\Main.cls", "Class Demo.X Extends %RegisteredObject\r\n{\r\n}");
  EXPECT_EQ(item.RelPath, "Demo/App/Main.cls");
  EXPECT_EQ(item.DocName, "Demo.X.cls");
  EXPECT_EQ(item.Category, "CLS");
  EXPECT_EQ(item.Lines(), (Lines{"Class Demo.X Extends %RegisteredObject", "{", "}"}));
  EXPECT_EQ(item.RawBytes, "Class Demo.X Extends %RegisteredObject\r\n{\r\n}");
  EXPECT_EQ(item.LineCount(), 3u);
  EXPECT_EQ(item.Line(2), "}");

  // Short bytes live inside the string object itself; the lines must still point at them after
  // the record has been moved.
  FileItem small = MakeFileItem("r/Util.mac", "a\nb");
  FileItem moved = std::move(small);
  EXPECT_EQ(moved.Lines(), (Lines{"a", "b"}));
  EXPECT_EQ(moved.DocName, "Util.mac");
  EXPECT_EQ(moved.Category, "MAC");

  FileItem empty = MakeFileItem("x.inc", "");
  EXPECT_TRUE(empty.Content.empty());
  EXPECT_EQ(empty.DocName, "x.inc");
}

}  // namespace
}  // namespace docferry::scanner
