#include <gtest/gtest.h>

#include "atelier/binary_content.h"
#include "pull/pull_document.h"
#include "test_support.h"

namespace docferry::pull {
namespace {

atelier::ServerDocument binaryCopy(std::string name, std::string_view bytes) {
  atelier::ServerDocument item;
  item.Name = std::move(name);
  item.Enc = true;
  item.HasLines = true;
  item.Content = atelier::EncodeBinaryPieces(bytes);
  return item;
}

// A document the server holds as bytes is compared with the tree's file byte for byte and
// written as those bytes, beside the tree's files of its type when it is new.
TEST(PullBytes, ComparesAndWritesTheServersBytes) {
  testing::TempDir folder;
  const std::string stored("GIF89a\0\x01\xFF\r\n\r", 12);
  const std::string changed = stored + std::string(30000, '\x80');
  folder.WriteFile("data/Old.gbl", stored);
  std::vector<scanner::FileItem> files = {scanner::MakeFileItem("data/Old.gbl", stored)};
  PullContext context = MakePullContext(files);
  context.Root = folder.path();

  struct Case {
    std::string name;
    std::string bytes;
    PullKind kind;
    std::string path;
  };
  const Case cases[] = {
      {"Old.gbl", stored, PullKind::Unchanged, "data/Old.gbl"},
      {"New.gbl", changed, PullKind::New, "data/New.gbl"},
      {"Old.gbl", changed, PullKind::Updated, "data/Old.gbl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PulledDocument pulled = PullBytes(context, binaryCopy(c.name, c.bytes));
    EXPECT_EQ(pulled.Kind, c.kind) << pulled.Why;
    EXPECT_EQ(pulled.Path, c.path);
    EXPECT_EQ(testing::ReadWholeFile(folder.path() + "/" + c.path), c.bytes);
  }

  atelier::ServerDocument garbled = binaryCopy("Old.gbl", stored);
  garbled.Content.push_back("not base64!");
  EXPECT_EQ(PullBytes(context, garbled).Kind, PullKind::NotRead);
  // No kind takes bytes yet: the pull of a binary copy still refuses it.
  PulledDocument refused = PullOne(context, binaryCopy("Old.gbl", stored));
  EXPECT_EQ(refused.Kind, PullKind::NotWritten);
}

}  // namespace
}  // namespace docferry::pull
