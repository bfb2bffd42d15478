// The printer: the status line is erased before any other output, never drawn off a terminal,
// and quiet mode keeps only what matters, holding the compile console until its verdict.
#include "ui/printer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "ui/status_ticker.h"

namespace docferry::ui {
namespace {

// Follows the exact bytes on both streams, first with the smart-terminal flag on, then with it
// off.
TEST(Printer, StatusLineIsErasedBeforeEveryOtherLineOnlyOnASmartTerminal) {
  std::ostringstream out, err;
  Printer printer(out, err, true);
  printer.Status("uploading 1/2");
  printer.Out("   ✓ Uploaded [A.mac]\n");
  printer.Status("uploading 2/2");
  printer.Err("warning\n");
  printer.Err("again\n");  // nothing shown any more: nothing to erase
  printer.Status("compiling");
  printer.ClearStatus();
  printer.ClearStatus();
  EXPECT_EQ(out.str(), "   ✓ Uploaded [A.mac]\n");
  // A status is \r, its text and \x1b[K, which clears whatever a longer earlier line left to its
  // right; erasing is \r\x1b[K alone. The erasure goes to the error stream even when the next line
  // is for standard output, so that stream holds only its own text. The second ClearStatus adds no
  // bytes.
  EXPECT_EQ(err.str(),
            "\ruploading 1/2\x1b[K\r\x1b[K"
            "\ruploading 2/2\x1b[K\r\x1b[Kwarning\nagain\n"
            "\rcompiling\x1b[K\r\x1b[K");

  std::ostringstream plainOut, plainErr;
  Printer plain(plainOut, plainErr, false);
  plain.Status("uploading 1/2");
  plain.Out("line\n");
  plain.ClearStatus();
  plain.Err("warning\n");
  EXPECT_EQ(plainOut.str(), "line\n");
  EXPECT_EQ(plainErr.str(), "warning\n");
}

// `loud` is the same in both cases, because the compile's outcome changes the output only in quiet
// mode.
struct QuietCase {
  const char* name;
  bool compileFailed;
  std::string loud, quiet;
};

TEST(Printer, QuietModeKeepsFailuresVerdictsAndAFailedCompilesConsole) {
  const QuietCase cases[] = {
      {"compile succeeded", false,
       "routine\n   ❌ failed\n📋 header\n   console\n---\n🎉 verdict\n", "   ❌ failed\n🎉 verdict\n"},
      {"compile failed", true, "routine\n   ❌ failed\n📋 header\n   console\n---\n🎉 verdict\n",
       "   ❌ failed\n📋 header\n   console\n---\n🎉 verdict\n"},
  };
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool quiet : {false, true}) {
      std::ostringstream out, err;
      Printer printer(out, err);
      printer.SetQuiet(quiet);
      printer.Out("routine\n");
      printer.Out("   ❌ failed\n", OutKind::Essential);
      // Whether these lines matter is unknown until the compile ends, so quiet mode can neither
      // print nor drop them yet.
      printer.Out("📋 header\n", OutKind::CompileConsole);
      printer.Out("   console\n", OutKind::CompileConsole);
      printer.Out("---\n", OutKind::CompileConsole);
      // Has to come before the verdict: with true the held lines come out here, above it, and with
      // false they are dropped.
      printer.EndCompileConsole(c.compileFailed);
      printer.Out("🎉 verdict\n", OutKind::Essential);
      printer.Err("error line\n");
      EXPECT_EQ(out.str(), quiet ? c.quiet : c.loud);
      EXPECT_EQ(err.str(), "error line\n");  // standard error never changes
    }
  }
}

TEST(StatusTicker, DrawsTheProgressAndErasesItWhenStoppedButOnlyOnASmartTerminal) {
  for (bool smart : {true, false}) {
    SCOPED_TRACE(smart);
    std::ostringstream out, err;
    Printer printer(out, err, smart);
    printer.progress().Phase("uploading", 3);
    printer.progress().Advance();
    {
      // The inner block ends the ticker before the stream is read, so its last erasure is already
      // in the text. The checks look only at the start and end, so the number of redraws during
      // the sleep does not matter.
      StatusTicker ticker(printer, std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string text = err.str();
    if (!smart) {
      EXPECT_EQ(text, "");
      continue;
    }
    // One of three is 33.3%, shown as 33. The prefix stops before the elapsed time, which varies
    // from run to run.
    EXPECT_TRUE(text.starts_with("\ruploading 1/3 (33%)")) << text;
    EXPECT_TRUE(text.ends_with("\x1b[K\r\x1b[K")) << text;  // the last picture, then its erasure
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace docferry::ui
