// Which documents an incremental run may leave alone: one table of the comparison rules, and
// how the documents are grouped into read batches.
#include "compare/unchanged_check.h"

#include <gtest/gtest.h>

#include "pipeline/server_copies.h"
#include "scanner/file_item.h"

namespace docferry::compare {
namespace {

using atelier::ServerDocument;

// Builds an answer with nothing against it: plain lines, not encoded, no error status, compiled
// unless upd says otherwise. Each case then spoils one thing, so a changed verdict can be traced
// to that one thing.
ServerDocument serverCopy(std::string name, std::vector<std::string> lines, std::optional<bool> upd = true) {
  ServerDocument doc;
  doc.Name = std::move(name);
  doc.Enc = false;
  doc.Upd = upd;
  doc.HasLines = true;
  doc.Content = std::move(lines);
  return doc;
}

// The answer for a document the server does not have: an error status, and HasLines left unset.
ServerDocument missing(std::string name) {
  ServerDocument doc;
  doc.Name = name;
  doc.Status = "ERROR #16005: Document '" + name + "' does NOT exist";
  doc.Enc = false;
  return doc;  // "content" was the empty string: no lines
}

// Applies one edit to its own copy of the document and returns it, so a table row can alter a
// single field in place.
template <typename Change>
ServerDocument changed(ServerDocument doc, Change change) {
  change(doc);
  return doc;
}

// The tests rely on these positions: entry 0 is the empty line that separates the member from the
// one before it, and entry 8 is the Type line.
const std::vector<std::string> kStorage = {"",
                                           "Storage Default",
                                           "{",
                                           "<Data name=\"AppDefaultData\">",
                                           "<Value name=\"1\">",
                                           "<Value>%%CLASSNAME</Value>",
                                           "</Value>",
                                           "</Data>",
                                           "<Type>%Storage.Persistent</Type>",
                                           "}"};

// Puts members straight after the property, so they must bring their own leading empty line, as
// kStorage does.
std::vector<std::string> classWith(std::vector<std::string> members, bool trailingEmptyLine = true) {
  std::vector<std::string> lines = {"Class Demo.App Extends %Persistent", "{", "", "Property Name As %String;"};
  lines.insert(lines.end(), members.begin(), members.end());
  lines.push_back("}");
  if (trailingEmptyLine) lines.push_back("");
  return lines;
}

const std::string kClass = "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n}\n";
// The leading newline makes the empty line before the member. There is no newline at the end, so
// the text that follows must supply it.
const std::string kMethod = "\nMethod Go()\n{\n  quit\n}";

// A persistent class as a server holds it once compiled, line for line as a real server sends it.
const std::vector<std::string> kServerExample = {
    "Class Demo.App Extends %Persistent", "{", "", "Property Name As %String;", "", "Storage Default", "{",
    "<Data name=\"AppDefaultData\">", "...", "</Data>", "<Type>%Storage.Persistent</Type>", "}", "", "}", ""};
// What is left of kServerExample when the Storage member goes together with the empty line before
// it (entries 4 to 11): the empty line after it stays, in front of the closing brace. kClass lacks
// that line, which is why it counts as changed against the same example.
const std::string kExportedClass = "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n\n}\n";

// `lines` with `inserted` put in front of line `at`.
std::vector<std::string> changedLines(std::vector<std::string> lines, size_t at, std::vector<std::string> inserted) {
  // at may equal the number of lines, which appends, but must not be larger.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
  return lines;
}

// Folds the two flags into one word for the table. NeedsCompile is looked at only for an unchanged
// document, so a changed one reads the same whatever that flag holds.
std::string verdict(const Judgement& j) {
  if (!j.Unchanged) return "changed";
  return j.NeedsCompile ? "unchanged, compile" : "unchanged";
}

// files and items need not match in number or order, since the server may leave out, repeat or
// reorder names; expected always follows files.
struct CompareCase {
  std::string what;
  std::vector<std::pair<std::string, std::string>> files;  // path, text
  std::vector<ServerDocument> items;                       // the batch's answer
  std::vector<std::string> expected;                       // one verdict per file
};

TEST(UnchangedCheck, ProvesEqualityOrCallsItAChange) {
  std::vector<std::string> methodLines = {"", "Method Go()", "{", "  quit", "}"};
  // Here Storage is followed by a method, so it is no longer the last member and must not be
  // ignored.
  std::vector<std::string> storageThenMethod = kStorage;
  storageThenMethod.insert(storageThenMethod.end(), methodLines.begin(), methodLines.end());
  std::vector<std::string> otherStorage = kStorage;
  // Differs from kStorage in the Type line alone, the smallest difference that must still be
  // noticed once the local file has a Storage section of its own.
  otherStorage[8] = "<Type>%Storage.SQL</Type>";
  std::string localStorage;
  // Starts at 1 to skip the empty entry, because the case texts already have an empty line in
  // front of this one.
  for (size_t i = 1; i < kStorage.size(); ++i) localStorage += kStorage[i] + "\n";

  // Any doubt counts as a change, since a wrong "unchanged" would leave an outdated document on
  // the server. Forgiven are empty lines at the end, though not lines of spaces, and a Storage
  // member that only the server has and that comes last in a class. An upd that is false or absent
  // keeps the document unchanged but asks for a compile. Names are matched by document, not by
  // path: App.cls is looked up as Demo.App.cls, and x/A.mac and y/A.mac share one answer.
  const CompareCase cases[] = {
      {"equal", {{"A.mac", "ROUTINE A\n quit\n"}}, {serverCopy("A.mac", {"ROUTINE A", " quit"})}, {"unchanged"}},
      {"equal, never compiled", {{"A.mac", "ROUTINE A\n"}}, {serverCopy("A.mac", {"ROUTINE A"}, false)},
       {"unchanged, compile"}},
      {"equal, upd missing", {{"A.mac", "ROUTINE A\n"}}, {serverCopy("A.mac", {"ROUTINE A"}, std::nullopt)},
       {"unchanged, compile"}},
      {"trailing empty lines on either side",
       {{"A.mac", "ROUTINE A\n\n\n"}, {"B.mac", "ROUTINE B\n"}},
       {serverCopy("A.mac", {"ROUTINE A"}), serverCopy("B.mac", {"ROUTINE B", "", ""})},
       {"unchanged", "unchanged"}},
      {"server-only Storage section, the class's last member",
       {{"App.cls", kClass}},
       {serverCopy("Demo.App.cls", classWith(kStorage))},
       {"unchanged"}},
      {"the server's own example of a compiled persistent class",
       {{"App.cls", kExportedClass}},
       {serverCopy("Demo.App.cls", kServerExample)},
       {"unchanged"}},
      {"that example against a file without the empty line before the closing brace",
       {{"App.cls", kClass}},
       {serverCopy("Demo.App.cls", kServerExample)},
       {"changed"}},
      {"that example with a method after the Storage member",
       {{"App.cls", kExportedClass}},
       {serverCopy("Demo.App.cls", changedLines(kServerExample, 13, {"", "Method Go()", "{", "  quit", "}", ""}))},
       {"changed"}},
      {"Storage present locally but different",
       {{"App.cls", "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n\n" + localStorage + "}\n"}},
       {serverCopy("Demo.App.cls", classWith(otherStorage))},
       {"changed"}},
      {"Storage present locally and equal",
       {{"App.cls", "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n\n" + localStorage + "}\n"}},
       {serverCopy("Demo.App.cls", classWith(kStorage))},
       {"unchanged"}},
      {"server-side Storage member that is not the last member",
       {{"App.cls", "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n" + kMethod + "\n}\n"}},
       {serverCopy("Demo.App.cls", classWith(storageThenMethod))},
       {"changed"}},
      {"Storage-like block at the end of a routine", {{"A.mac", "ROUTINE A\n{\n}\n"}},
       {serverCopy("A.mac", {"ROUTINE A", "{", "", "Storage Default", "{", "}", "}"})}, {"changed"}},
      {"whitespace-only change", {{"A.mac", "ROUTINE A\n quit \n"}}, {serverCopy("A.mac", {"ROUTINE A", " quit"})},
       {"changed"}},
      {"a blank line at the end is not empty", {{"A.mac", "ROUTINE A\n  \n"}}, {serverCopy("A.mac", {"ROUTINE A"})},
       {"changed"}},
      {"missing document", {{"A.mac", "ROUTINE A\n"}}, {missing("A.mac")}, {"changed"}},
      {"no item at all", {{"A.mac", "ROUTINE A\n"}}, {}, {"changed"}},
      {"enc true", {{"A.mac", "ROUTINE A\n"}},
       {changed(serverCopy("A.mac", {"ROUTINE A"}), [](ServerDocument& d) { d.Enc = true; })}, {"changed"}},
      {"enc missing", {{"A.mac", "ROUTINE A\n"}},
       {changed(serverCopy("A.mac", {"ROUTINE A"}), [](ServerDocument& d) { d.Enc.reset(); })}, {"changed"}},
      {"error status with lines", {{"A.mac", "ROUTINE A\n"}},
       {changed(serverCopy("A.mac", {"ROUTINE A"}), [](ServerDocument& d) { d.Status = "ERROR #5001: locked"; })},
       {"changed"}},
      {"an item that could not be read", {{"A.mac", "ROUTINE A\n"}},
       {changed(serverCopy("A.mac", {"ROUTINE A"}), [](ServerDocument& d) { d.Understood = false; })}, {"changed"}},
      {"items out of order",
       {{"A.mac", "ROUTINE A\n"}, {"B.mac", "ROUTINE B\n"}, {"C.mac", "ROUTINE C\n"}},
       {serverCopy("C.mac", {"ROUTINE C"}), serverCopy("A.mac", {"ROUTINE A"}), serverCopy("B.mac", {"ROUTINE X"})},
       {"unchanged", "changed", "unchanged"}},
      {"a name returned once for two requests",
       {{"x/A.mac", "ROUTINE A\n"}, {"y/A.mac", "ROUTINE A\n"}, {"z/A.mac", "ROUTINE A\n quit\n"}},
       {serverCopy("A.mac", {"ROUTINE A"})},
       {"unchanged", "unchanged", "changed"}},
      {"a name answered twice proves nothing", {{"A.mac", "ROUTINE A\n"}},
       {serverCopy("A.mac", {"ROUTINE A"}), serverCopy("A.mac", {"ROUTINE A"})}, {"changed"}},
      {"a byte that is not UTF-8 is stored as U+FFFD", {{"A.mac", "ROUTINE A\n set x=\"caf\xE9\"\n"}},
       {serverCopy("A.mac", {"ROUTINE A", " set x=\"caf\xEF\xBF\xBD\""})}, {"unchanged"}},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<scanner::FileItem> files;
    for (const auto& [path, text] : c.files) files.push_back(scanner::MakeFileItem(path, text));
    // Pointers are taken in a second loop, once files has stopped growing; push_back may move the
    // elements and would leave earlier pointers dangling.
    std::vector<const scanner::FileItem*> batch;
    for (const scanner::FileItem& file : files) batch.push_back(&file);
    std::vector<Judgement> judgements = JudgeBatch(batch, c.items);
    // Must stop the test on a mismatch, because the loop below indexes expected by the position of
    // each judgement.
    ASSERT_EQ(judgements.size(), c.expected.size());
    for (size_t i = 0; i < judgements.size(); ++i) {
      EXPECT_EQ(verdict(judgements[i]), c.expected[i]) << files[i].RelPath << ": " << judgements[i].Why;
    }
  }
}

TEST(BatchJudge, AnAnswerReadAgainFromItsStartIsNotTakenForADuplicate) {
  scanner::FileItem file = scanner::MakeFileItem("A.mac", "ROUTINE A\n");
  BatchJudge judge({&file});
  ServerDocument item = serverCopy("A.mac", {"ROUTINE A"});
  judge.Add(item);
  // Without this call the second Add would be a repeated name, which the table above judges as
  // changed. Restart drops what was added so far but keeps the files to judge.
  judge.Restart();
  judge.Add(item);
  EXPECT_EQ(verdict(judge.Finish()[0]), "unchanged");
}

TEST(PlanBatches, BoundsNamesAndBytesAndKeepsListingOrder) {
  std::vector<scanner::FileItem> files;
  // Each of these five files is 11 bytes long, 55 together. They take indices 0 to 4, Big.mac is 5
  // and Last.mac is 6.
  for (int i = 0; i < 5; ++i) files.push_back(scanner::MakeFileItem("R" + std::to_string(i) + ".mac", "ROUTINE R" + std::to_string(i) + "\n"));
  files.push_back(scanner::MakeFileItem("Big.mac", std::string(5000, 'x')));
  files.push_back(scanner::MakeFileItem("Last.mac", "ROUTINE Last\n"));

  // The byte limit of 1048576 is far above the 5068 bytes of all seven files, so only the limit of
  // two names can close a batch.
  auto byNames = pipeline::PlanBatches(files, pipeline::BatchLimits{.Names = 2, .Bytes = 1 << 20});
  EXPECT_EQ(byNames, (std::vector<std::vector<size_t>>{{0, 1}, {2, 3}, {4, 5}, {6}}));
  // A file larger than the byte limit gets a batch of its own, and the next one starts afresh.
  auto byBytes = pipeline::PlanBatches(files, pipeline::BatchLimits{.Names = 100, .Bytes = 1000});
  // Adding the 5000 bytes of Big.mac to the first 55 would pass 1000, so that batch closes.
  // Last.mac would still fit in it, but is not moved forward, which keeps the listing order.
  EXPECT_EQ(byBytes, (std::vector<std::vector<size_t>>{{0, 1, 2, 3, 4}, {5}, {6}}));
  // No files give no batches at all, not one empty batch.
  EXPECT_TRUE(pipeline::PlanBatches({}, pipeline::BatchLimits{}).empty());
}

}  // namespace
}  // namespace docferry::compare
