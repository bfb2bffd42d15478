// GitLab mode: whether the project ever held the server's copy is asked by the copy's git blob
// id, against the fake GitLab on 127.0.0.1. What reaches the server is asserted, and the blob
// ids are checked against git's own.
#include <gtest/gtest.h>

#include "fakes/fake_gitlab.h"
#include "gitlab/client.h"
#include "history/blob_id.h"
#include "history/drift_check.h"
#include "history/git_fixture.h"
#include "net/http_client.h"
#include "scanner/lines.h"
#include "test_support.h"

namespace docferry::history {
namespace {

TEST(GitBlobId, EqualsTheIdGitGivesTheSameBytes) {
  // Covers no bytes at all, CRLF, and binary content. The last string needs its length of 4: built
  // from the pointer alone it would end at the NUL and hold just "a".
  for (std::string bytes : {std::string(), std::string("Class Demo.App\r\n{\r\n}\r\n"), std::string("a\0b\xE9", 4)}) {
    testing::TempDir dir;
    std::string path = dir.WriteFile("blob", bytes);
    testing::ProcessResult git = testing::RunProcess({GitProgram(), "hash-object", path});
    ASSERT_EQ(git.status, 0) << git.err;
    // git ends the id it prints with a newline.
    EXPECT_EQ(GitBlobId(bytes) + "\n", git.out);
  }
}

// Each test starts with a project that refuses requests without the token. The historical content
// has no branch or path, so it stands for a version that is no longer in any listing and can be
// found by blob id alone.
class GitLabBlobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddProject("7", "grp/app");
    fake_.RequireToken("tok");
    fake_.AddFile("grp/app", "main", "src/Demo/App.cls", "Class Demo.App\n{\n}\n");
    fake_.AddHistoricalContent("grp/app", "old bytes\n");
  }
  // Makes a new client on each call; the requests are still gathered in the one fake_.
  std::shared_ptr<gitlab::Client> client() { return gitlab::NewClient(fake_.url(), "tok"); }
  fakes::FakeGitLab fake_;
};

TEST_F(GitLabBlobs, AsksByBlobIdWithTheToken) {
  const std::string held = GitBlobId("old bytes\n");
  auto found = client()->HasBlob("grp/app", held);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
  // A blob the project lacks is a successful answer of false, not an error.
  auto missing = client()->HasBlob("grp/app", GitBlobId("never committed\n"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);

  std::vector<fakes::GitLabRequest> requests = fake_.Requests();
  // One request for each question: HasBlob looks nothing up beforehand, not even the project's
  // numeric id.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v4/projects/grp%2Fapp/repository/blobs/" + held);
  EXPECT_EQ(requests[0].Header("private-token"), "tok");
}

// GitLab answers 404 for an unknown project and for an unknown blob alike, and only the body tells
// them apart. If the first were read as "no such blob", a mistyped project would make every server
// copy look drifted.
TEST_F(GitLabBlobs, ProjectNotFoundIsAnErrorNotANo) {
  auto answer = client()->HasBlob("grp/other", GitBlobId("old bytes\n"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), R"(GitLab API blob error (HTTP 404): {"message":"404 Project Not Found"})");
}

TEST_F(GitLabBlobs, FakeAnswersAsGitLabDocumentsIt) {
  // Uses the plain HTTP client because HasBlob gives only yes or no, and here the body itself is
  // checked. Its size is that of the decoded bytes: 15 + 2 + 2 = 19 for the three lines with their
  // line ends.
  net::HttpClient http;
  const std::string held = GitBlobId("Class Demo.App\n{\n}\n");
  auto found = http.Send({.Url = fake_.url() + "/api/v4/projects/7/repository/blobs/" + held,
                          .Headers = {{"PRIVATE-TOKEN", "tok"}}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Status, 200);
  EXPECT_EQ(found->Body, R"({"size":19,"encoding":"base64","content":"Q2xhc3MgRGVtby5BcHAKewp9Cg==","sha":")" + held +
                             R"("})");
  auto missing = http.Send({.Url = fake_.url() + "/api/v4/projects/7/repository/blobs/" + GitBlobId("x"),
                            .Headers = {{"PRIVATE-TOKEN", "tok"}}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, R"({"message":"404 Blob Not Found"})");
}

// The server's copy written back the way the local file is written: these must find the older
// version the project holds, and a changed line must not.
TEST_F(GitLabBlobs, ServerCopiesAreLookedUpAsTheRepositoryWouldHoldThem) {
  // The check must rebuild the older file's exact bytes from the server's lines, since one
  // different byte gives another blob id. In the CRLF case the lines "ROUTINE A" and " quit 1"
  // have to become "ROUTINE A\r\n quit 1\r\n", with the line ends taken from the local file. In
  // the Latin-1 case the two bytes C3 A9 must go back to the single byte E9.
  struct Case {
    std::string name;
    std::string local;      // the file as it is now
    std::string older;      // a version the project once held
    std::string serverText; // the server's copy, as lines joined by "\n"
    std::string expected;
    scanner::SourceEncoding encoding = scanner::SourceEncoding::Utf8;
  } cases[] = {
      {"same style", "ROUTINE A\n quit 2\n", "ROUTINE A\n quit 1\n", "ROUTINE A\n quit 1", "behind"},
      {"CRLF", "ROUTINE A\r\n quit 2\r\n", "ROUTINE A\r\n quit 1\r\n", "ROUTINE A\n quit 1", "behind"},
      {"no final line end", "ROUTINE A\n quit 2", "ROUTINE A\n quit 1", "ROUTINE A\n quit 1\n\n", "behind"},
      {"byte-order mark", "\xEF\xBB\xBFROUTINE A\n quit 2\n", "\xEF\xBB\xBFROUTINE A\n quit 1\n", "ROUTINE A\n quit 1",
       "behind"},
      {"Latin-1", "ROUTINE A\n w \"\xE9\" 2\n", "ROUTINE A\n w \"\xE9\" 1\n", "ROUTINE A\n w \"\xC3\xA9\" 1", "behind",
       scanner::SourceEncoding::Latin1},
      {"Storage member added by the server", "Class A.B\n{\n\nProperty P;\n\n}\n", "Class A.B\n{\n\n}\n",
       "Class A.B\n{\n\nStorage Default\n{\n<Type>%Storage.Persistent</Type>\n}\n\n}", "behind"},
      {"changed on the server", "ROUTINE A\n quit 2\n", "ROUTINE A\n quit 1\n", "ROUTINE A\n quit 3", "drifted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, so older versions pile up. The last case still drifts,
    // because no case ever adds a text with "quit 3".
    fake_.AddHistoricalContent("7", c.older);
    // Keeps the request counts below to this case alone.
    fake_.ClearRequests();
    // Class texts need a .cls name and routines a .mac name, as the path is what tells
    // MakeFileItem the kind of document.
    std::string path = c.local.find("Class") != std::string::npos ? "A/B.cls" : "A.mac";
    scanner::FileItem local = scanner::MakeFileItem(path, c.local, c.encoding);
    std::vector<std::string> server = scanner::ToLines(c.serverText);
    // The pair holds pointers, so local and server must outlive the call. The client made here
    // lives until the whole statement ends.
    auto verdicts = CheckGitLabDrift(*client(), "7", {{&local, &server}}, c.encoding, 4, [] { return false; });
    ASSERT_TRUE(verdicts) << verdicts.error().message();
    EXPECT_EQ(DriftVerdictName(verdicts->at(0)), c.expected);
    // The answer must come from blob lookups alone, without listing the tree or downloading files.
    for (const fakes::GitLabRequest& request : fake_.Requests())
      EXPECT_TRUE(request.path.starts_with("/api/v4/projects/7/repository/blobs/")) << request.target;
    EXPECT_GE(fake_.Requests().size(), 1u);
    // Several spellings of one copy may be tried, but the number of requests for a document has to
    // stay small.
    EXPECT_LE(fake_.Requests().size(), 6u);
  }
}

TEST_F(GitLabBlobs, AFailedRequestFailsTheCheck) {
  auto unauthorised = gitlab::NewClient(fake_.url(), "wrong");
  scanner::FileItem local = scanner::MakeFileItem("A.mac", "ROUTINE A\n");
  // Differs from the local file, so the check has to ask GitLab and meets the refused token.
  std::vector<std::string> server{"ROUTINE A", " quit"};
  auto verdicts = CheckGitLabDrift(*unauthorised, "7", {{&local, &server}}, scanner::SourceEncoding::Utf8, 4,
                                   [] { return false; });
  // A refused request must not turn into a "drifted" or "behind" verdict. The whole check fails,
  // and the message starts with the document it was asking about.
  ASSERT_FALSE(verdicts);
  EXPECT_EQ(verdicts.error().message(), R"(A.mac: GitLab API blob error (HTTP 401): {"message":"401 Unauthorized"})");
}

}  // namespace
}  // namespace docferry::history
