// What the program shows on a terminal, through the built program under a pseudo-terminal: the
// status line while the run works, erased before every other line and never sent to a pipe;
// the closing summary; and -q, which keeps only failures and verdicts on standard output.
#include <gtest/gtest.h>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::Reply;

// Drops every status picture ("\r", text, erase to end of line) and every erasure.
std::string withoutStatus(const std::string& stream) {
  std::string text;
  size_t pos = 0;
  while (pos < stream.size()) {
    if (stream[pos] == '\r') {
      size_t end = stream.find("\x1b[K", pos);
      if (end == std::string::npos) return text + "<unterminated status>" + stream.substr(pos);
      pos = end + 3;
      continue;
    }
    text += stream[pos++];
  }
  return text;
}

// True when every status picture is followed by another "\r" (a new picture or its erasure),
// so no output line ever starts in the middle of a status line.
bool everyStatusErasedBeforeText(const std::string& stream) {
  for (size_t pos = stream.find('\r'); pos != std::string::npos; pos = stream.find('\r', pos + 1)) {
    size_t end = stream.find("\x1b[K", pos);
    if (end == std::string::npos) return false;
    bool isErasure = end == pos + 1;
    if (!isErasure && (end + 3 >= stream.size() || stream[end + 3] != '\r')) return false;
  }
  return true;
}

// "… · 0.9s\n" → "… · <time>\n": the closing summary carries the elapsed time.
std::string withoutElapsed(std::string text) {
  size_t mark = text.find(" · ", text.find("compile"));
  if (mark == std::string::npos) return text;
  size_t end = text.find('\n', mark);
  return text.replace(mark + 4, end - mark - 4, "<time>");
}

struct TerminalFixture {
  // Slow enough that the status line is drawn several times in every phase: each request
  // takes a quarter of a second, two and a half ticks.
  FakeIris iris{fakes::FakeIrisOptions{.latency = std::chrono::milliseconds(250)}};
  TempDir dir;
  TerminalFixture() {
    for (const std::string name : {"A", "B", "C", "D"}) dir.WriteFile(name + ".mac", "ROUTINE " + name + "\n");
    iris.SetUploadReply("B.mac", Reply{.status = 423, .body = "locked"});
  }
  ProcessResult run(Terminal terminal, const std::string& term = "xterm", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-endpoint", iris.url(), "-concurrency", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args, ProcessOptions{.envChanges = {{"TERM", term}}, .terminal = terminal});
  }
};

TEST(TerminalEndToEnd, StatusLineOnATerminalOnlyAndStandardOutputUnchanged) {
  TerminalFixture f;
  ProcessResult piped = f.run(Terminal::None);
  ASSERT_EQ(piped.status, 2) << piped.err;
  EXPECT_EQ(piped.err, "\n⚠️  Completed with 1 upload error(s).\n");  // no control sequence, no summary
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);

  ProcessResult onTerminal = f.run(Terminal::StandardError);
  EXPECT_EQ(onTerminal.status, 2);
  EXPECT_EQ(onTerminal.out, piped.out);  // byte for byte
  EXPECT_NE(onTerminal.err.find("\ruploading 1/4 (25%), "), std::string::npos) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("\rcompiling, elapsed "), std::string::npos) << onTerminal.err;
  EXPECT_TRUE(everyStatusErasedBeforeText(onTerminal.err)) << onTerminal.err;
  EXPECT_EQ(withoutElapsed(withoutStatus(onTerminal.err)),
            "\n⚠️  Completed with 1 upload error(s).\n"
            "📊 Summary: 3 uploaded, 0 unchanged, 1 failed · compile succeeded · <time>\n"
            "Failed documents (1):\n"
            "   ❌ B.mac (B.mac): Atelier API error (HTTP 423): locked\n");

  ProcessResult dumb = f.run(Terminal::StandardError, "dumb");
  EXPECT_EQ(dumb.out, piped.out);
  EXPECT_EQ(dumb.err, piped.err);
}

TEST(TerminalEndToEnd, StatusLineIsErasedBeforeEveryOutputLineOnASharedTerminal) {
  TerminalFixture f;
  ProcessResult piped = f.run(Terminal::None);
  ProcessResult shared = f.run(Terminal::BothStreams);
  EXPECT_EQ(shared.status, 2);
  EXPECT_NE(shared.err.find("\ruploading "), std::string::npos);
  EXPECT_TRUE(everyStatusErasedBeforeText(shared.err)) << shared.err;
  // Standard output, then standard error's lines, exactly as on pipes once the status is gone.
  std::string screen = withoutStatus(shared.err);
  EXPECT_EQ(screen.substr(0, piped.out.size()), piped.out);
  EXPECT_TRUE(withoutElapsed(screen.substr(piped.out.size())).starts_with(piped.err + "📊 Summary: "));
}

TEST(TerminalEndToEnd, QuietKeepsFailuresAndVerdicts) {
  TempDir dir;
  dir.WriteFile("Good.mac", "ROUTINE Good\n");
  dir.WriteFile("Locked.mac", "ROUTINE Locked\n");
  auto run = [&dir](const FakeIris& iris, std::vector<std::string> extra) {
    std::vector<std::string> args = {DocferryBinary(), "-dir",        dir.path(), "-endpoint", iris.url(),
                                     "-concurrency",   "1" /* outcome lines in a repeatable order */};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args);
  };
  const std::string locked = "   ❌ Upload failed [Locked.mac]: Atelier API error (HTTP 423): locked\n";

  FakeIris fine;
  ProcessResult success = run(fine, {"-q"});
  EXPECT_EQ(success.status, 0);
  EXPECT_EQ(success.out, "🎉 Compilation completed successfully!\n");
  EXPECT_EQ(success.err, "");
  EXPECT_EQ(run(fine, {"-q", "-compile=false"}).out, "");
  EXPECT_EQ(run(fine, {"-q", "-dry-run"}).out, "");

  FakeIris partly;
  partly.SetUploadReply("Locked.mac", Reply{.status = 423, .body = "locked"});
  ProcessResult partial = run(partly, {"-q"});
  EXPECT_EQ(partial.status, 2);
  EXPECT_EQ(partial.out, locked + "🎉 Compilation completed successfully!\n");
  EXPECT_EQ(partial.err, "\n⚠️  Completed with 1 upload error(s).\n");  // standard error as without -q

  // A failed compile: the console block, then the verdict, exactly as a full run prints them.
  dir.WriteFile("Bad.cls", "Class Demo.Bad\n{\n COMPILE_ERROR\n}\n");
  FakeIris failing;
  ProcessResult loud = run(failing, {});
  ProcessResult quiet = run(failing, {"-q"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, loud.out.substr(loud.out.find("📋 --- IRIS Compilation Output ---\n")));
  EXPECT_NE(quiet.out.find("❌ Compilation reported errors: "), std::string::npos);
  EXPECT_EQ(quiet.err, loud.err);

  FakeIris refusing;
  refusing.SetCompileReply(Reply{.status = 500, .body = "oops"});
  EXPECT_EQ(run(refusing, {"-q"}).out, "❌ Compilation request failed: Atelier API error (HTTP 500): oops\n");
}

}  // namespace
}  // namespace docferry::testing
