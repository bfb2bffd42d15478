// Text from a server or a file name that tries to drive the terminal (erase a line, fake a
// success, retitle the window): on a terminal its control characters are shown escaped, on a
// pipe its bytes pass unchanged. Each stream is judged for itself.
#include <gtest/gtest.h>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::Reply;

// Printed raw, the carriage return moves the cursor to the start of the line and ESC [2K erases
// it, so a line that begins "❌ Compilation reported errors: " would end up showing only the
// success text.
const std::string kFakeSuccess = "\r\x1b[2K🎉 Compilation completed successfully!";
// The form expected on a terminal: the two control bytes become the visible texts \x0d and \x1b,
// while "[2K" and the UTF-8 bytes of the emoji stay as they are.
const std::string kFakeSuccessShown = "\\x0d\\x1b[2K🎉 Compilation completed successfully!";

// Looks only for the three control bytes these tests inject. Newline is not among them because
// normal output is full of it; a carriage return counts even at a line end, so the captured screen
// must end its lines with a bare "\n".
bool holdsControls(const std::string& screen) {
  for (char c : screen) {
    if (c == '\x1b' || c == '\r' || c == '\a') return true;
  }
  return false;
}

ProcessResult run(std::vector<std::string> args, Terminal terminal) {
  args.insert(args.begin(), DocferryBinary());
  // A terminal without a status line, so that every control on it would have come from outside.
  return RunProcess(args, ProcessOptions{.envChanges = {{"TERM", "dumb"}}, .terminal = terminal});
}

TEST(TerminalEscapeEndToEnd, ServerTextsAreEscapedOnATerminalAndKeptOnAPipe) {
  // ESC ]0; starts a window-title sequence and \a ends it, so both bytes must be escaped to disarm
  // it.
  FakeIris iris{fakes::FakeIrisOptions{.version = "IRIS \x1b]0;owned\a 2024.1"}};
  iris.SetUploadReply("B.mac", Reply{.status = 423, .body = "\x1b[31mlocked\x1b[0m"});
  // The compile itself succeeds, so the exit status 2 expected below comes from the refused upload
  // of B.mac alone.
  iris.SetCompileReply(
      Reply{.body = FakeIris::Envelope(nlohmann::json{{"content", nlohmann::json::array()}}, {"Compiling \x1b[1mA"})});
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  dir.WriteFile("B.mac", "ROUTINE B\n");
  const std::vector<std::string> args = {"-dir", dir.path(), "-endpoint", iris.url(), "-concurrency", "1"};

  ProcessResult piped = run(args, Terminal::None);
  EXPECT_EQ(piped.status, 2);
  EXPECT_NE(piped.out.find("✅ Connected to InterSystems IRIS: IRIS \x1b]0;owned\a 2024.1 (Namespace: USER)\n"),
            std::string::npos);
  EXPECT_NE(piped.out.find("   ❌ Upload failed [B.mac]: Atelier API error (HTTP 423): \x1b[31mlocked\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(piped.out.find("   Compiling \x1b[1mA\n"), std::string::npos);

  // With both streams on one terminal the helper returns everything in err, which is why lines
  // found in piped.out above are looked for in screen.err here.
  ProcessResult screen = run(args, Terminal::BothStreams);
  EXPECT_EQ(screen.status, 2);
  EXPECT_FALSE(holdsControls(screen.err)) << screen.err;
  EXPECT_NE(screen.err.find("✅ Connected to InterSystems IRIS: IRIS \\x1b]0;owned\\x07 2024.1 (Namespace: USER)\n"),
            std::string::npos)
      << screen.err;
  EXPECT_NE(screen.err.find("   ❌ Upload failed [B.mac]: Atelier API error (HTTP 423): \\x1b[31mlocked\\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(screen.err.find("   Compiling \\x1b[1mA\n"), std::string::npos);
}

TEST(TerminalEscapeEndToEnd, AFailedCompileCannotPassItselfOffAsASuccessInQuietMode) {
  FakeIris iris;
  // The only honest sign of failure is the console line; the error list and the last argument both
  // carry the fake success.
  iris.SetCompileReply(Reply{.body = FakeIris::Envelope(nlohmann::json{{"content", nlohmann::json::array()}},
                                                        {"ERROR #5030: compile failed"},
                                                        nlohmann::json::array({kFakeSuccess}), kFakeSuccess)});
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  const std::vector<std::string> args = {"-dir", dir.path(), "-endpoint", iris.url(), "-q"};
  const std::string console =
      "📋 --- IRIS Compilation Output ---\n   ERROR #5030: compile failed\n-----------------------------------\n";

  ProcessResult piped = run(args, Terminal::None);
  EXPECT_EQ(piped.status, 1);
  // Compared whole, not searched: the bytes pass unchanged and the text appears once, although the
  // reply carries it twice.
  EXPECT_EQ(piped.out, console + "❌ Compilation reported errors: " + kFakeSuccess + "\n");
  EXPECT_EQ(piped.err, "\n💥 Error executing pipeline: compilation reported errors: " + kFakeSuccess + "\n");

  ProcessResult screen = run(args, Terminal::BothStreams);
  EXPECT_EQ(screen.status, 1);
  EXPECT_EQ(screen.err, console + "❌ Compilation reported errors: " + kFakeSuccessShown + "\n" +
                            "\n💥 Error executing pipeline: compilation reported errors: " + kFakeSuccessShown + "\n");

  // Standard output a pipe, standard error a terminal: each stream is judged by itself.
  ProcessResult errOnly = run(args, Terminal::StandardError);
  // Standard output is a pipe here, so the raw bytes must survive in it even though the same run
  // escapes them on standard error.
  EXPECT_EQ(errOnly.out, piped.out);
  EXPECT_EQ(errOnly.err, "\n💥 Error executing pipeline: compilation reported errors: " + kFakeSuccessShown + "\n");
}

TEST(TerminalEscapeEndToEnd, FileNamesAreEscapedInTheListingOnATerminal) {
  TempDir dir;
  // No server is needed: the dry run gets no endpoint, and it must list the file even though it
  // ends with status 1.
  dir.WriteFile("ring\a\x1b]0;t\a.mac", " quit\n");
  ProcessResult screen = run({"-dir", dir.path(), "-dry-run"}, Terminal::BothStreams);
  EXPECT_EQ(screen.status, 1);
  EXPECT_FALSE(holdsControls(screen.err)) << screen.err;
  // The name is printed twice, as file and as document, and each copy must be escaped.
  EXPECT_NE(screen.err.find("   • ring\\x07\\x1b]0;t\\x07.mac  ➔  [IRIS Doc: ring\\x07\\x1b]0;t\\x07.mac]\n"),
            std::string::npos)
      << screen.err;
}

}  // namespace
}  // namespace docferry::testing
