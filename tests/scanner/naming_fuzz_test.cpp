// Random byte strings through the naming and line functions: none may crash, and the results
// must keep the properties callers rely on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scanner/lines.h"
#include "scanner/naming.h"

namespace docferry::scanner {
namespace {

// Pieces that exercise the rules far more often than uniform bytes would: separators, dots,
// line ends, the keyword, supported extensions in mixed case, multi-byte and broken UTF-8.
const std::vector<std::string> kPieces = {
    "/", "\\", ".", "..", "\r", "\n", "\r\n", " ", "\t", "Class ", "class\t", "CLASS  ", "Demo", "%", "_",
    ".cls", ".CLS", ".Dfi", ".mac", ".inc", ".int", ".gbl", ".bas", ".mvb", "src/", "dfi/", "export/", "classes/",
    "\xEF\xBB\xBF", "\xC4\xB0", "\xC5\xBF", "\xE2\x84\xAA", "\xC3\xA9", "\xFF", "\xC3", "\xE2\x84", std::string(1, '\0')};

// Joins 0 to maxParts parts, so the text may be empty. About one part in three is a random byte
// and the rest come from kPieces.
std::string randomText(std::mt19937& random, size_t maxParts) {
  std::uniform_int_distribution<size_t> partCount(0, maxParts);
  std::uniform_int_distribution<size_t> pieceIndex(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 2);
  std::string text;
  for (size_t i = partCount(random); i > 0; --i) {
    if (kind(random) == 0) {
      text += static_cast<char>(byte(random));
    } else {
      text += kPieces[pieceIndex(random)];
    }
  }
  return text;
}

// The line rules applied literally, step by step, as the reference for the fast splitter.
std::vector<std::string> referenceLines(std::string text) {
  // First every line end becomes a single '\n': the '\r' of a pair is dropped and a lone '\r' is
  // replaced. "a\r\r\n" turns into "a\n\n", which gives the lines "a" and "".
  std::string unified;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified += text[i] == '\r' ? '\n' : text[i];
  }
  // Starts with one empty piece so that back() is valid from the first character on.
  std::vector<std::string> pieces(1);
  for (char c : unified) {
    if (c == '\n') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  // The piece after a final line end is not a line. This also makes empty text give no lines at
  // all.
  if (pieces.back().empty()) pieces.pop_back();
  return pieces;
}

TEST(NamingRobustness, RandomInputsKeepTheInvariants) {
  // The fixed seed repeats the same inputs on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string path = randomText(random, 12);
    std::string content = randomText(random, 40);
    // Adds both inputs to any failure message, with unprintable bytes escaped.
    SCOPED_TRACE(::testing::PrintToString(path) + " / " + ::testing::PrintToString(content));

    std::string_view extension = PathExtension(path);
    // The extension must be the very end of the path, and empty is allowed. When present it starts
    // with the last dot and crosses no folder separator of either kind.
    ASSERT_TRUE(std::string_view(path).ends_with(extension));
    if (!extension.empty()) {
      ASSERT_EQ(extension.front(), '.');
      ASSERT_EQ(extension.find_first_of("/\\"), std::string_view::npos);
      ASSERT_EQ(extension.find('.', 1), std::string_view::npos);
    }

    std::string docName = ResolveDocName(path, content);
    // Only supported files are promised a name; for other paths it may be empty, yet the category
    // below must still be filled.
    if (IsSupportedFile(path)) {
      ASSERT_FALSE(docName.empty());
    }
    ASSERT_FALSE(CategoryFromDocName(docName).empty());
    ASSERT_FALSE(CategoryFromDocName(path).empty());

    std::string declared = FindClassDeclaration(content);
    if (!declared.empty()) {
      ASSERT_NE(declared.find('.'), std::string::npos);
      ASSERT_FALSE(declared.starts_with('.') || declared.ends_with('.'));
      ASSERT_EQ(declared.find(".."), std::string::npos);
      // The declared name has to occur in the content byte for byte, so it is neither rewritten
      // nor put together from parts.
      ASSERT_NE(content.find(declared), std::string::npos);
    }

    std::vector<LineSpan> spans = SplitLines(content);
    size_t previousEnd = 0;
    for (const LineSpan& span : spans) {
      // Spans come in order and do not overlap. A gap is allowed because the line ends between
      // them belong to no span.
      ASSERT_GE(span.Offset, previousEnd);
      ASSERT_LE(span.Offset + span.Size, content.size());
      previousEnd = span.Offset + span.Size;
    }
    std::vector<std::string> lines = ToLines(content);
    ASSERT_EQ(lines.size(), spans.size());
    for (const std::string& line : lines) ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // Compares with the slow reference, which catches wrong splits that the count and the line-end
    // checks above would let through.
    ASSERT_EQ(lines, referenceLines(content));
  }
}

}  // namespace
}  // namespace docferry::scanner
