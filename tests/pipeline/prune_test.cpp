// What a prune may delete: the choice among a namespace's documents (scope, tree, database).
#include "pipeline/prune.h"

#include <gtest/gtest.h>

namespace docferry::pipeline {
namespace {

TEST(Prune, NeverChoosesTheTreesOwnDocumentsInAnotherCaseOrTheLibrary) {
  PruneScope scope{{"*Demo*", "%IPM.*"}};
  std::set<std::string, std::less<>> tree = {"Demo.app.cls"};
  std::vector<atelier::NamespaceDocument> listed = {
      {"%Demo.Sys.cls", "CLS", "", "USER"},  // % document, reached by no % pattern
      {"%IPM.Lib.cls", "CLS", "", "IRISLIB"},
      {"%IPM.Old.cls", "CLS", "", "USER"},
      {"%IPM.Sys.cls", "CLS", "", "IRISSYS"},
      {"Demo.App.cls", "CLS", "", "USER"},  // the tree's Demo.app.cls before its rename
      {"Demo.Gone.cls", "CLS", "", "USER"},
  };
  for (const PruneChoice& choice : {ChoosePrunable(scope, tree, listed, "USER"), ChooseAtMost(scope, tree, listed)}) {
    EXPECT_EQ(choice.ToDelete, (std::vector<std::string>{"%IPM.Old.cls", "Demo.Gone.cls"}));
    EXPECT_EQ(choice.PercentLeftAlone, std::vector<std::string>{"%Demo.Sys.cls"});
    ASSERT_EQ(choice.Library.size(), 2u);
    EXPECT_EQ(choice.Library[0].Name, "%IPM.Lib.cls");
    EXPECT_EQ(choice.Library[1].Name, "%IPM.Sys.cls");
  }
  // Even when the namespace's own database is the library's, nothing of it is deleted.
  EXPECT_EQ(ChoosePrunable(scope, tree, listed, "IRISSYS").ToDelete, std::vector<std::string>{});
}

TEST(Prune, ChoosesOnlyInScopeOutsideTheTreeAndInTheOwnDatabase) {
  PruneScope scope{{"Demo.*.cls", "Old*.mac"}};
  std::set<std::string, std::less<>> tree = {"Demo.App.cls", "Old1.mac"};
  std::vector<atelier::NamespaceDocument> listed = {
      {"%Api.Atelier.cls", "CLS", "", "IRISLIB"},  // out of scope
      {"Demo.App.cls", "CLS", "", "USER"},         // in the tree
      {"Demo.Gone.cls", "CLS", "", "USER"},
      {"Demo.Gen.cls", "CLS", "", "USER", true, true},  // generated
      {"Demo.Mapped.cls", "CLS", "", "SHARED"},
      {"Old1.mac", "RTN", "", "USER"},
      {"Old2.mac", "RTN", "", "USER"},
      {"Other.cls", "CLS", "", "USER"},  // out of scope
  };
  PruneChoice choice = ChoosePrunable(scope, tree, listed, "USER");
  EXPECT_EQ(choice.ToDelete, (std::vector<std::string>{"Demo.Gone.cls", "Old2.mac"}));
  ASSERT_EQ(choice.OtherDatabase.size(), 1u);
  EXPECT_EQ(choice.OtherDatabase[0].Name, "Demo.Mapped.cls");
  EXPECT_EQ(choice.NothingBecause, "");

  // Without one known database nothing is chosen, and the reason says how many were spared.
  for (const std::vector<std::string>& reported : {std::vector<std::string>{}, {"", ""}, {"USER", "SHARED"}}) {
    PruneChoice unknown = ChoosePrunable(scope, tree, listed, OwnDatabase(reported));
    EXPECT_TRUE(unknown.ToDelete.empty());
    EXPECT_TRUE(unknown.NothingBecause.starts_with("3 document(s) match -prune")) << unknown.NothingBecause;
  }
  EXPECT_EQ(OwnDatabase({"", "USER", "USER"}), "USER");

  // Before the uploads, the tree's own documents on the server tell the database; when none is
  // there yet, every candidate counts against -prune-max.
  EXPECT_EQ(ChooseAtMost(scope, tree, listed).ToDelete, (std::vector<std::string>{"Demo.Gone.cls", "Old2.mac"}));
  EXPECT_EQ(ChooseAtMost(scope, {"Demo.New.cls"}, listed).ToDelete,
            (std::vector<std::string>{"Demo.App.cls", "Demo.Gone.cls", "Demo.Mapped.cls", "Old1.mac", "Old2.mac"}));
}

}  // namespace
}  // namespace docferry::pipeline
