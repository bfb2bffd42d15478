#include "kinds/document_kinds.h"

#include <gtest/gtest.h>

#include "pull/placement.h"
#include "scanner/file_item.h"

namespace docferry::kinds {
namespace {

// Each file of a tree: the kind it is of, the document name the scan gives it, and the path a
// pull would give that document in the same tree (the file itself, its extension as the
// document has it).
TEST(DocumentKinds, NameEachFileAndPlaceEachDocumentBack) {
  struct Case {
    std::string path;
    std::string text;
    std::string_view extension;  // of the kind; "" for no kind
    std::string_view listCategory;
    std::string docName;
    std::string pathBack;  // "" when the pull has no place for it
  };
  const Case cases[] = {
      {"src/Demo/App.cls", "Class Demo.App Extends %Persistent\n{\n}\n", ".cls", "CLS", "Demo.App.cls",
       "src/Demo/App.cls"},
      {"cls/Demo/Unnamed.CLS", "no declaration\n", ".cls", "CLS", "Demo.Unnamed.cls", "cls/Demo/Unnamed.cls"},
      {"rtn/util.mac", "ROUTINE util\n quit\n", ".mac", "RTN", "util.mac", "rtn/util.mac"},
      {"inc/IPM/Common.inc", "ROUTINE %IPM.Common [Type=INC]\n", ".inc", "RTN", "%IPM.Common.inc",
       "inc/IPM/Common.inc"},
      {"dfi/Sales/Overview.dfi", "<pivot/>\n", ".dfi", "OTH", "Sales-Overview.dfi", "dfi/Sales/Overview.dfi"},
      {"data/Config.gbl", "^Config(1)=2\n", ".gbl", "OTH", "Config.gbl", "data/Config.gbl"},
      {"int/Work.INT", " quit\n", ".int", "RTN", "Work.INT", "int/Work.INT"},
      {"basic/Legacy.bas", "PRINT 1\n", ".bas", "RTN", "Legacy.bas", "basic/Legacy.bas"},
      {"mv/Prog.mvb", "CRT 1\n", ".mvb", "RTN", "Prog.mvb", "mv/Prog.mvb"},
      {"notes/readme.txt", "hello\n", "", "", "readme.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const DocumentKind* kind = KindOfPath(c.path);
    ASSERT_EQ(kind != nullptr, !c.extension.empty());
    scanner::FileItem item = scanner::MakeFileItem(c.path, c.text);
    EXPECT_EQ(item.DocName, c.docName);
    EXPECT_EQ(KindOfDocName(item.DocName), kind);
    auto back = pull::PathForNewDocument(pull::LayoutOf({item}), item.DocName, c.text);
    if (kind == nullptr) {
      EXPECT_FALSE(back);
      continue;
    }
    EXPECT_EQ(kind->Extension, c.extension);
    EXPECT_EQ(kind->ListCategory, c.listCategory);
    EXPECT_EQ(kind->Form, ContentForm::TextLines);
    EXPECT_TRUE(kind->Compiled);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.pathBack);
  }
}

// Only names a source file becomes have a kind: web files are named by their URL path.
TEST(DocumentKinds, KnowDocumentNamesOfSourceKindsOnly) {
  EXPECT_EQ(KindOfDocName("Demo.App.cls"), &ClassKind());
  EXPECT_EQ(KindOfDocName("/csp/user/Page.cls"), nullptr);
  EXPECT_EQ(KindOfDocName("Lookup.LUT"), nullptr);
  EXPECT_EQ(KindOfDocName("noextension"), nullptr);
  EXPECT_EQ(ClassNameOf("Demo.App.cls"), "Demo.App");
  EXPECT_EQ(ClassNameOf("Demo.App.mac"), "");
  EXPECT_EQ(ClassDocName("Demo.App"), "Demo.App.cls");
  EXPECT_EQ(IntermediateSourceName("Demo.Util"), "Demo.Util.mac");
  EXPECT_EQ(ExtensionsInWords(), ".cls, .mac, .inc, .dfi, .gbl, .int, .bas and .mvb");
}

}  // namespace
}  // namespace docferry::kinds
