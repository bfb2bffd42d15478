#include "scanner/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace docferry::scanner {
namespace {

std::string repeat(char c, size_t count) { return std::string(count, c); }

TEST(PathExtension, BelongsToTheLastElementAndStartsAtItsLastDot) {
  struct Case {
    std::string path;
    std::string extension;
  };
  std::vector<Case> cases = {
      {"Report.old.CLS", ".CLS"}, {"pkg.d/readme", ""}, {"pkg.d\\readme", ""}, {"notes.", "."},
      {".mac", ".mac"},           {"README", ""},       {"a/b.c/d.inc", ".inc"}, {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathExtension(c.path), c.extension) << c.path;
  }
}

TEST(IsSupportedFile, JudgesTheLowerCasedExtensionOfTheLastElement) {
  struct Case {
    std::string path;
    bool supported;
  };
  std::vector<Case> cases = {
      {"Foo.CLS", true},
      {".mac", true},
      {"a\\b.inc", true},
      {"C:\\work\\src\\Demo\\A.Cls", true},
      {"/abs/path/x.gbl", true},
      {"x.int", true},
      {"x.bas", true},
      {"x.MvB", true},
      {"x.dfi", true},
      // U+0130 lower-cases to "i" by the simple mapping, so this is ".int".
      {"x.\xC4\xB0nt", true},
      {"foo.cls.bak", false},
      {"notes.", false},
      {"README", false},
      {"dir.cls/readme", false},
      {"dir.cls\\readme", false},
      {"", false},
      {"cls", false},
      {"x.cl", false},
      {"x.clss", false},
      {"x.txt", false},
      {"x. cls", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSupportedFile(c.path), c.supported) << c.path;
  }
}

TEST(FindClassDeclaration, MatchesEachLineFromItsStart) {
  struct Case {
    std::string content;
    std::string name;
  };
  std::vector<Case> cases = {
      {"Class Demo.App.Main Extends %Persistent\n{\n}\n", "Demo.App.Main"},
      {"/// doc\n// more\nclass Demo.App.Main Extends %Persistent", "Demo.App.Main"},
      // Lines that must not match; the search goes on to the later line.
      {"Class Demo Extends %Persistent\nClass Demo.Later\n", "Demo.Later"},
      {"ClassMethod Demo.Run()\nClass Demo.Later\n", "Demo.Later"},
      {"/// Class Demo.Doc.Sample\nClass Demo.Later\n", "Demo.Later"},
      {"x Class Demo.Doc.Sample\n", ""},
      {"Class Demo..Bad\n", ""},
      {"Class .Demo.Bad\n", ""},
      {"Class Demo.\n", ""},
      {"Class\n", ""},
      // Case of the keyword does not matter; the name keeps its case.
      {"\tCLASS demo.x.Y {\n", "demo.x.Y"},
      {"  \t Class\t\tA.B\r\n", "A.B"},
      {"Class A.First\nClass B.Second\n", "A.First"},
      {"Class Demo.App. Extends Base\n", "Demo.App"},
      {"Class %Demo.Util\n", "%Demo.Util"},
      {"Class A_b.%C9.z0\n", "A_b.%C9.z0"},
      {"class A.b-c\n", "A.b"},
      // Unicode simple case folding: U+017F (long s) folds to "s".
      {"Cla\xC5\xBF\xC5\xBF Demo.Folded\n", "Demo.Folded"},
      // A byte-order mark is neither a blank nor a tab.
      {"\xEF\xBB\xBF"
       "Class Demo.Bom\n",
       ""},
      {"\xEF\xBB\xBF"
       "Class Demo.Bom\nClass Demo.Later\n",
       "Demo.Later"},
      // Lone carriage returns do not end lines here: only a declaration at the very start counts.
      {"Class A.First\rClass B.Second\r", "A.First"},
      {"// comment\rClass A.B\r", ""},
      {"// comment\rClass A.B\r\nClass C.D\n", "C.D"},
      // Bytes that are not UTF-8 simply do not match.
      {"\xFF\xFE\nClass Demo.After\n", "Demo.After"},
      {"", ""},
      {"\n\n\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindClassDeclaration(c.content), c.name) << c.content;
  }
}

TEST(FindClassDeclaration, StopsAtALineOf65536BytesOrMore) {
  const std::string declaration = "Class Demo.After\n";
  struct Case {
    std::string label;
    std::string content;
    std::string name;
  };
  std::vector<Case> cases = {
      {"65,535-byte line", repeat('x', 65535) + "\n" + declaration, "Demo.After"},
      {"65,536-byte line", repeat('x', 65536) + "\n" + declaration, ""},
      {"65,535 bytes with the carriage return", repeat('x', 65534) + "\r\n" + declaration, "Demo.After"},
      {"65,536 bytes with the carriage return", repeat('x', 65535) + "\r\n" + declaration, ""},
      {"a long line after the declaration", declaration + repeat('x', 100000), "Demo.After"},
      {"long last line without line feed", "Class Demo.Long " + repeat('x', 65536 - 16), ""},
      {"last line of 65,535 bytes", "Class Demo.Long " + repeat('x', 65535 - 16), "Demo.Long"},
      {"declaration line itself too long", "Class Demo.Long " + repeat('x', 65536 - 16) + "\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindClassDeclaration(c.content), c.name) << c.label;
  }
}

TEST(ResolveDocName, NamesEverySourceTheWayTheServerStoresIt) {
  struct Case {
    std::string path;
    std::string content;
    std::string docName;
    std::string category;
  };
  const std::string noDeclaration = "/// A class without its declaration\nProperty Name;\n";
  std::vector<Case> cases = {
      {"src/Legacy/Old.cls", "/// comment\n// more\nclass Demo.App.Main Extends %Persistent\n{\n}\n",
       "Demo.App.Main.cls", "CLS"},
      {"src/Demo/App/Main.cls", "", "Demo.App.Main.cls", "CLS"},
      {"/classes/Demo/Util.CLS", noDeclaration, "Demo.Util.cls", "CLS"},
      {"SRC/Demo/A.cls", noDeclaration, "Demo.A.cls", "CLS"},
      {"src/cls/Demo/A.cls", noDeclaration, "cls.Demo.A.cls", "CLS"},
      {"export/src/X.cls", noDeclaration, "src.X.cls", "CLS"},
      {"lib/Tools.Pkg/Worker.cls", noDeclaration, "lib.Tools.Pkg.Worker.cls", "CLS"},
      {"Demo\\App\\Main.cls", noDeclaration, "Demo.App.Main.cls", "CLS"},
      {"src/dfi/Sales/Overview.dfi", "Class Not.This\n", "Sales-Overview.dfi", "DFI"},
      {"dfi/Sales/Overview.DFI", "", "Sales-Overview.dfi", "DFI"},
      {"src/Sales/Overview.dfi", "", "src-Sales-Overview.dfi", "DFI"},
      {"routines/Util.MAC", "Class Not.This\n", "Util.MAC", "MAC"},
      {"inc\\Macros.inc", "", "Macros.inc", "INC"},
      // Only one leading "/" goes, so no prefix matches.
      {"//src/A.cls", "", ".src.A.cls", "CLS"},
      {"src/.cls", "", ".cls", "CLS"},
      // At most one prefix is removed.
      {"classes/cls/A.cls", "", "cls.A.cls", "CLS"},
      {"export/dfi/Board.dfi", "", "dfi-Board.dfi", "DFI"},
      {"Export/A.b.cls", "", "A.b.cls", "CLS"},
      {"Src/Dfi/Board.dfi", "", "Board.dfi", "DFI"},
      // A prefix is removed by as many bytes as it holds: U+0130 lower-cases to "i", so the
      // lower-cased copy begins with "dfi/" while the path's first four bytes are "df" and U+0130.
      {"df\xC4\xB0/Sales/X.dfi", "", "-Sales-X.dfi", "DFI"},
      {"A.cls", "", "A.cls", "CLS"},
      {".mac", "", ".mac", "MAC"},
      {"a/b.c/D.Gbl", "", "D.Gbl", "GBL"},
      // A class file with a declaration behind a byte-order mark falls back to its path.
      {"src/Demo/Bom.cls", "\xEF\xBB\xBF" "Class Demo.Other\n", "Demo.Bom.cls", "CLS"},
      {"src/Demo/Long.cls", repeat('x', 65536) + "\nClass Demo.Other\n", "Demo.Long.cls", "CLS"},
      {"src/Demo/Cr.cls", "// c\rClass Demo.Other\r", "Demo.Cr.cls", "CLS"},
      // A routine or include file whose header names another routine or type is that document.
      {"inc/IPM/Common.inc", "ROUTINE %IPM.Common [Type=INC]\n", "%IPM.Common.inc", "INC"},
      {"inc/Git.inc", "\xEF\xBB\xBFROUTINE SourceControl.Git\r\n", "SourceControl.Git.inc", "INC"},
      {"inc/Git.INC", "ROUTINE SourceControl.Git", "SourceControl.Git.INC", "INC"},
      {"r/A.int", "ROUTINE A [Type=MAC]\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B\t[Type=int,Generated]  \n", "B.int", "INT"},
      {"r/A.mac", "ROUTINE  A [Type=MAC]\n", "A.mac", "MAC"},
      {"r/A.MAC", "ROUTINE A [Type=mac]\n", "A.MAC", "MAC"},
      // Today's name stays for a header naming the file, a later header, a malformed one,
      // another type, and other kinds of file.
      {"r/A.mac", "ROUTINE a\n", "a.mac", "MAC"},
      {"r/A.mac", "\nROUTINE B\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B C\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B.\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE .B\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE 1B\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B_C\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B [Type=CLS]\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B [Type=INC\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B [Type=INC] x\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINE B [type=INC]\n", "A.mac", "MAC"},
      {"r/A.mac", " ROUTINE B\n", "A.mac", "MAC"},
      {"r/A.mac", "ROUTINEB\n", "A.mac", "MAC"},
      {"r/A.gbl", "ROUTINE B\n", "A.gbl", "GBL"},
      {"r/A.bas", "ROUTINE B\n", "A.bas", "BAS"},
  };
  for (const Case& c : cases) {
    std::string docName = ResolveDocName(c.path, c.content);
    EXPECT_EQ(docName, c.docName) << c.path;
    EXPECT_EQ(CategoryFromDocName(docName), c.category) << c.path;
  }
}

TEST(CategoryFromDocName, IsTheUpperCasedExtensionOrOTH) {
  struct Case {
    std::string docName;
    std::string category;
  };
  std::vector<Case> cases = {
      {"Demo.App.Main.cls", "CLS"}, {"Util.MAC", "MAC"},  {"README", "OTH"},      {"notes.", "OTH"},
      {"a.b/c", "OTH"},             {"a.b\\c", "OTH"},    {"", "OTH"},            {".mac", "MAC"},
      {"Sales-Overview.dfi", "DFI"}, {"x.\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // é to É
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CategoryFromDocName(c.docName), c.category) << c.docName;
  }
}

}  // namespace
}  // namespace docferry::scanner
