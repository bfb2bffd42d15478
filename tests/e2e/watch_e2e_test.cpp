// The built program in watch mode (-watch) against the fake IRIS server, with real files and
// real inotify: the first sync, saves in the ways editors make them, folders and files coming
// and going, the checks before upload, a server that is down for a cycle, and Ctrl-C/SIGTERM.
// Every wait is on a request the server received or a line the program wrote, with a deadline.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_iris.h"
#include "history/git_fixture.h"
#include "test_support.h"

// Tests start a fake server, a temporary source tree and the program as a child process, change
// files while it runs, then compare the requests the server recorded with the child's output files
// and, in some tests, its JSON report. WatchProcess owns the child and is declared after the
// server and the tree, so the child is gone before they are. Expected counts add up from the first
// sync, which is why a first save gives a document's second upload. The final output and the
// report are read after stop() has collected the child's exit status.
extern char** environ;

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper bound and not a delay: waitFor returns as soon as its condition holds. It has to stay
// well above the 5 s retry that the server-down test waits for.
constexpr auto kDeadline = 20s;

// Gives an empty string when the file can't be opened or holds nothing yet, so the polling helpers
// may call it at any time while the child is still writing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 10 ms until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds deadline = kDeadline) {
  // The steady clock keeps the deadline right even if the system time is changed during a run.
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Checks once more after the deadline, so a condition that came true during the last sleep is
  // not reported as a timeout.
  return done();
}

// docferry -watch as a child process whose output goes to files, so a test can wait on what
// it has written so far while it runs.
class WatchProcess {
 public:
  // Takes the path of a temporary folder; the constructor below takes a plain string, for tests
  // that pass a symbolic link or a git work tree instead.
  WatchProcess(const FakeIris& server, const TempDir& project, std::vector<std::string> extra = {})
      : WatchProcess(server, project.path(), std::move(extra)) {}
  // Builds the command line, sends the child's output streams to two files in logs_ and spawns it.
  // It returns without waiting for the program to be ready, so a test must first wait for output
  // or a request before it changes the tree.
  WatchProcess(const FakeIris& server, const std::string& folder, std::vector<std::string> extra) {
    outPath_ = logs_.path() + "/out";
    errPath_ = logs_.path() + "/err";
    // With -concurrency 2 two uploads can run at once, so tests must not rely on the order in
    // which documents of one cycle arrive. The extra options go after -watch.
    std::vector<std::string> args = {DocferryBinary(), "-dir", folder, "-endpoint", server.url(),
                                     "-pass",          "pw",   "-concurrency", "2",         "-watch"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of args, so args must not grow or change from here until
    // posix_spawn has returned. The array needs the closing null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child before the program starts. Standard input reads as empty, and
    // output and errors go to separate files, so the exact text of each stream can be checked
    // without the other mixed in.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number instead of setting errno. On failure the pid is put back
    // to -1, which tells the destructor that there is no child.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Cleans up when a failed ASSERT leaves a test before stop() was called. A negative status_
  // means the child was not collected yet, so its pid still belongs to it; the blocking waitpid
  // after SIGKILL leaves no zombie behind.
  ~WatchProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the whole file anew on each call, so two calls in a row can differ while the child runs.
  // Checks on the final text take one copy after stop().
  std::string out() const { return readAll(outPath_); }
  std::string err() const { return readAll(errPath_); }
  // Gives up as soon as the child exits, so a crash fails the test at once instead of after 20 s.
  // The text is looked for again afterwards because the wait may have ended by the exit alone. The
  // search covers everything written since the start, so a line from an earlier cycle also
  // satisfies it.
  bool waitErr(const std::string& text) {
    return waitFor([&] { return err().find(text) != std::string::npos || exited(); }) &&
           err().find(text) != std::string::npos;
  }
  // Follows the same rules for standard output. To wait for a line that an earlier cycle has
  // already written, use a longer text that spans into the new cycle, an ends_with check or a
  // count of occurrences.
  bool waitOut(const std::string& text) {
    return waitFor([&] { return out().find(text) != std::string::npos || exited(); }) &&
           out().find(text) != std::string::npos;
  }
  // Sends `signal` and waits for the exit status (-1 when it did not exit within the deadline).
  int stop(int signal) {
    kill(pid_, signal);
    // The result can be ignored: on a timeout status_ is still -1, which fails the caller's
    // expectation, and the destructor then kills the child.
    waitFor([&] { return exited(); });
    return status_;
  }

 private:
  // Collects the child without blocking and remembers the result. waitpid reports an ended child
  // only once, so later calls must answer from status_.
  bool exited() {
    if (status_ >= 0) return true;
    int raw = 0;
    // With WNOHANG the call returns 0 while the child is still running, which differs from pid_
    // and so means not exited.
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    // Keeps an exit code apart from death by a signal. A program that handles SIGINT and exits
    // with 130 gives 130, while one simply killed by SIGINT (2) gives 1002, so the tests prove
    // that the signal was handled.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
    return true;
  }

  // Members are destroyed after the destructor's body has run, so the folder with the output files
  // outlives the child that writes to them.
  TempDir logs_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  // Stays -1 until the child has been collected; real results are 0 or more, so the sign alone
  // tells whether waitpid is still due.
  int status_ = -1;
};

// Counts uploads as they arrive, refused ones included. A count that has reached its target
// therefore doesn't yet prove that the server has stored the text.
size_t uploadsOf(const FakeIris& server, const std::string& docName) { return server.UploadsOf(docName).count; }

// The result points into the vector passed in, so a caller that keeps it must keep that vector in
// a named variable. The path is compared by its end, which leaves out the server's prefix and
// namespace.
std::vector<const fakes::RecordedRequest*> requestsLike(const std::vector<fakes::RecordedRequest>& all,
                                                        const std::string& method, const std::string& pathEnd) {
  std::vector<const fakes::RecordedRequest*> found;
  for (const fakes::RecordedRequest& r : all)
    if (r.method == method && r.path.ends_with(pathEnd)) found.push_back(&r);
  return found;
}

// The temporary vector lives until the end of the full expression, long enough for size().
// Cancelling a compile is a DELETE on a longer path, so it doesn't count as a start.
size_t compileStarts(const FakeIris& server) { return requestsLike(server.Requests(), "POST", "/work").size(); }

// Every document name some PUT carried.
std::set<std::string> uploadedNames(const FakeIris& server) {
  // The name is what follows the last slash of the path, so this suits documents whose names hold
  // no slash. A set lists a document once however often it was sent, which makes it fit to prove
  // that nothing unexpected was uploaded.
  std::set<std::string> names;
  for (const fakes::RecordedRequest& r : server.Requests())
    if (r.method == "PUT") names.insert(r.path.substr(r.path.rfind('/') + 1));
  return names;
}

// Rewrites the file in place rather than replacing it by a rename. The stream is closed on return,
// so a later step of a test finds the bytes complete.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives six lines: the class line, the opening brace, an empty line, the note, an empty line and
// the closing brace. The note is at index 3, which is where tests look with at(3) to see which
// save the server holds.
std::string classText(const std::string& name, const std::string& note) {
  return "Class " + name + "\n{\n\n// " + note + "\n\n}\n";
}

// A tree of two classes and one routine, so a first sync makes 3 uploads. The totals expected
// below build on this: one more save makes 4.
struct Project {
  TempDir dir;
  Project() {
    dir.WriteFile("src/Demo/A.cls", classText("Demo.A", "first"));
    dir.WriteFile("src/Demo/B.cls", classText("Demo.B", "first"));
    dir.WriteFile("rtn/Tool.mac", "ROUTINE Tool\n  quit\n");
  }
  std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
};

// Started and through its first sync: every document uploaded once and compiled.
void throughFirstSync(const FakeIris& server, WatchProcess& watch) {
  // The program writes this line after its first sync, so the counts below can be checked without
  // waiting. A failed ASSERT returns from this helper only; the calling test is marked as failed
  // but goes on.
  ASSERT_TRUE(watch.waitErr("👀 Watching ")) << watch.out() << watch.err();
  ASSERT_EQ(uploadsOf(server, "Demo.A.cls"), 1u);
  ASSERT_EQ(compileStarts(server), 1u);
}

// Follows one save through the server's records, both output streams and the report, so a change
// to the program's wording or order of output shows up here first.
TEST(WatchEndToEnd, FirstSyncThenOneSaveUploadsAndCompilesThatDocumentOnly) {
  FakeIris server;
  Project project;
  // The report goes to a folder of its own, outside the watched tree, so writing it can't count as
  // a change.
  TempDir reports;
  const std::string report = reports.path() + "/report.json";
  WatchProcess watch(server, project.dir, {"-report", report});
  throughFirstSync(server, watch);

  writeFile(project.path("src/Demo/A.cls"), classText("Demo.A", "second"));
  // The request arrives before the program has printed the outcome, so the two waits on its output
  // below are needed as well.
  ASSERT_TRUE(waitFor([&] { return compileStarts(server) == 2; })) << watch.err();
  // This text spans the end of the first sync and the header of the next cycle, so the first
  // sync's own success line can't satisfy it too early.
  ASSERT_TRUE(watch.waitOut("🎉 Compilation completed successfully!\n\n🔄")) << watch.out();
  // Here the success line must be the last thing written. Searching for it anywhere would match
  // the first sync's line while the second compile is still running.
  ASSERT_TRUE(waitFor([&] { return watch.out().ends_with("🎉 Compilation completed successfully!\n"); }));
  // The exit status follows the shell convention of 128 plus the signal number: SIGINT is 2, which
  // gives 130.
  EXPECT_EQ(watch.stop(SIGINT), 130) << watch.err();

  EXPECT_EQ(uploadsOf(server, "Demo.A.cls"), 2u);
  EXPECT_EQ(uploadsOf(server, "Demo.B.cls"), 1u);
  EXPECT_EQ(uploadsOf(server, "Tool.mac"), 1u);
  // Kept in a variable because the pointers in starts lead into it.
  const std::vector<fakes::RecordedRequest> requests = server.Requests();
  auto starts = requestsLike(requests, "POST", "/work");
  ASSERT_EQ(starts.size(), 2u);
  // Index 0 is the first sync's compile, index 1 the one caused by the save; only the saved class
  // may be listed there.
  nlohmann::json work = nlohmann::json::parse(starts[1]->body);
  EXPECT_EQ(work["documents"], nlohmann::json::array({"Demo.A.cls"})) << starts[1]->body;
  EXPECT_EQ(work["flags"], "ckb");
  EXPECT_EQ(server.StoredDocument("USER", "Demo.A.cls")->at(3), "// second");

  const std::string out = watch.out();
  EXPECT_TRUE(out.starts_with("📁 Scanning local directory: " + project.dir.path() + "\n🔍 Discovered 3 file(s)")) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\n\n🔄 \\[\\d\\d:\\d\\d:\\d\\d\\] Changes: 1 file\\(s\\) to sync, 0 document\\(s\\) gone\n")))
      << out;
  // The symbol first appears in a cycle's header, so cutting there drops the first sync's output,
  // which has similar lines for all three documents.
  const std::string afterHeader = out.substr(out.find("🔄"));
  EXPECT_NE(
      afterHeader.find("\n   • src/Demo/A.cls  ➔  [IRIS Doc: Demo.A.cls]\n\n🔎 Comparing 1 document(s) with the "
                       "server's copies...\n\n📤 Uploading 1 document(s) to namespace 'USER'...\n   ✓ Uploaded "
                       "[Demo.A.cls]\n\n📊 1 uploaded, 0 unchanged, 0 failed\n\n⚙️  Compiling 1 document(s) with "
                       "flags 'ckb'...\n"),
      std::string::npos)
      << afterHeader;
  const std::string err = watch.err();
  EXPECT_NE(err.find("👀 Watching " + project.dir.path() + " for changes; Ctrl-C stops.\n"), std::string::npos) << err;
  // The first sync counts as a cycle, so one save makes two. Uploads are 3 from the first sync
  // plus 1 from the save.
  EXPECT_TRUE(err.ends_with("\n✋ Watch ended by Ctrl-C: 2 cycle(s), 4 upload(s), 0 failed cycle(s).\n")) << err;

  nlohmann::json written = nlohmann::json::parse(readAll(report));
  EXPECT_EQ(written["watch"], nlohmann::json({{"cycles", 2}, {"uploads", 4}, {"failures", 0}}));
  // One record per document: the save's upload of Demo.A.cls took the place of the first one.
  EXPECT_EQ(written["documents"].size(), 3u);
  size_t recordsOfA = 0;
  for (const nlohmann::json& document : written["documents"])
    if (document["document"] == "Demo.A.cls" && document["outcome"] == "uploaded") ++recordsOfA;
  EXPECT_EQ(recordsOfA, 1u);
  // This figure counts documents by their latest outcome and is 3, while the watch section above
  // counts each upload and is 4.
  EXPECT_EQ(written["counts"]["uploaded"], 3);
  EXPECT_EQ(written["cancelled"], true);
  EXPECT_EQ(written["exit_status"], 130);
  EXPECT_EQ(written["compile"]["flags"], "ckb");
}

// One editor's way of saving `path` with `text`, swap/backup/temporary files included.
using SavePattern = std::function<void(const std::string& path, const std::string& text)>;

// Runs the patterns one after another in a single session, so files left behind by one are still
// there for the next. Each must give one upload of the class and no document for its helper files.
TEST(WatchEndToEnd, EachWayEditorsSaveUploadsTheDocumentExactlyOnce) {
  const std::vector<std::pair<std::string, SavePattern>> patterns = {
      {"write in place", [](const std::string& path, const std::string& text) { writeFile(path, text); }},
      {"temporary file renamed over it",
       [](const std::string& path, const std::string& text) {
         writeFile(path + "___jb_tmp___", text);
         // For a moment no file has the class's name. The watch must treat this and the next
         // rename as one change, not as a removal followed by a new file.
         ASSERT_EQ(rename(path.c_str(), (path + "___jb_old___").c_str()), 0);
         ASSERT_EQ(rename((path + "___jb_tmp___").c_str(), path.c_str()), 0);
         ASSERT_EQ(unlink((path + "___jb_old___").c_str()), 0);
       }},
      {"hidden temporary file renamed over it",
       [](const std::string& path, const std::string& text) {
         const std::string folder = path.substr(0, path.rfind('/'));
         // The name starts with a dot and doesn't end in .cls, yet the rename that follows makes
         // this very file the source of the class.
         writeFile(folder + "/.A.cls.tmp1234", text);
         ASSERT_EQ(rename((folder + "/.A.cls.tmp1234").c_str(), path.c_str()), 0);
       }},
      {"vim: swap file, original renamed to a backup, new file written",
       [](const std::string& path, const std::string& text) {
         const std::string folder = path.substr(0, path.rfind('/'));
         writeFile(folder + "/.A.cls.swp", "swap");
         // An empty file that exists only for a moment, with no extension; no document may come of
         // it.
         writeFile(folder + "/4913", "");
         ASSERT_EQ(unlink((folder + "/4913").c_str()), 0);
         // The old text lives on under a name ending in a tilde until the new file is complete, so
         // two files declare the same class for a short time without that being a duplicate.
         ASSERT_EQ(rename(path.c_str(), (path + "~").c_str()), 0);
         writeFile(path, text);
         ASSERT_EQ(unlink((path + "~").c_str()), 0);
         ASSERT_EQ(unlink((folder + "/.A.cls.swp").c_str()), 0);
       }},
      {"backup copy, then write in place",
       [](const std::string& path, const std::string& text) {
         // The copy also declares Demo.A and stays in the tree for the rounds that follow. If .bak
         // files were taken as sources, the class would have two files and the cycle would be
         // blocked.
         writeFile(path + ".bak", readAll(path));
         writeFile(path, text);
       }},
      {"delete, then create anew",
       [](const std::string& path, const std::string& text) {
         // A cycle that ran between these two steps would report the class as gone, which the
         // check at the end of the test rules out.
         ASSERT_EQ(unlink(path.c_str()), 0);
         writeFile(path, text);
       }},
  };
  FakeIris server;
  Project project;
  WatchProcess watch(server, project.dir);
  throughFirstSync(server, watch);

  // Starts at 1 for the first sync's upload, so after the increment the round equals the expected
  // number of uploads: the first pattern expects 2 and the sixth 7.
  size_t round = 1;
  for (const auto& [how, save] : patterns) {
    SCOPED_TRACE(how);
    ++round;
    // The note changes with each round, so the server's copy differs from the file and the save
    // can't be passed over as unchanged.
    save(project.path("src/Demo/A.cls"), classText("Demo.A", "save " + std::to_string(round)));
    ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.A.cls") == round; })) << watch.err();
    // A second upload of the save would come at the latest with the next burst of changes.
    writeFile(project.path("src/Demo/B.cls"), classText("Demo.B", "mark " + std::to_string(round)));
    ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.B.cls") == round; })) << watch.err();
    EXPECT_EQ(uploadsOf(server, "Demo.A.cls"), round);
    EXPECT_EQ(server.StoredDocument("USER", "Demo.A.cls")->at(3), "// save " + std::to_string(round));
  }
  EXPECT_EQ(watch.stop(SIGINT), 130);
  EXPECT_EQ(uploadedNames(server), (std::set<std::string>{"Demo.A.cls", "Demo.B.cls", "Tool.mac"}));
  EXPECT_EQ(watch.out().find("Gone from the tree"), std::string::npos) << watch.out();
}

// Without -prune the watch reports documents that lost their source but leaves them on the server,
// both for a removed file and for a class that was given another name.
TEST(WatchEndToEnd, NewFolderRenamedClassAndRemovedFileWithoutPrune) {
  FakeIris server;
  Project project;
  WatchProcess watch(server, project.dir);
  throughFirstSync(server, watch);

  // A new folder with a class in it, made the way a shell makes it.
  ASSERT_TRUE(std::filesystem::create_directories(project.path("src/New/Deep")));
  // inotify doesn't extend a watch to new subfolders, so this file may be written before its
  // folder is watched. The upload shows that files already present in a new folder are found too.
  writeFile(project.path("src/New/Deep/C.cls"), classText("Demo.C", "new"));
  ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.C.cls") == 1; })) << watch.err();

  // The class keeps its file but declares another name; another file goes away.
  writeFile(project.path("src/Demo/A.cls"), classText("Demo.Renamed", "renamed"));
  ASSERT_EQ(unlink(project.path("rtn/Tool.mac").c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.Renamed.cls") == 1; })) << watch.err();
  // Waiting for the line about the routine shows that the removal was handled, which the upload of
  // the renamed class alone would not.
  ASSERT_TRUE(watch.waitOut("   ➖ Gone from the tree [Tool.mac] (rtn/Tool.mac): still on the server\n")) << watch.out();
  EXPECT_EQ(watch.stop(SIGINT), 130);

  const std::string out = watch.out();
  // The file still exists, but no file declares Demo.A any more, so the old name counts as gone.
  EXPECT_NE(out.find("   ➖ Gone from the tree [Demo.A.cls] (src/Demo/A.cls): still on the server\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("   • src/New/Deep/C.cls  ➔  [IRIS Doc: Demo.C.cls]\n"), std::string::npos) << out;
  EXPECT_EQ(uploadsOf(server, "Demo.A.cls"), 1u);
  const std::vector<fakes::RecordedRequest> requests = server.Requests();
  EXPECT_TRUE(requestsLike(requests, "DELETE", "/docs").empty());
  EXPECT_TRUE(server.StoredDocument("USER", "Tool.mac"));  // without -prune it stays
}

// Covers three outcomes of a removal: deleted when in scope, kept when outside it, and kept when
// one cycle would delete more than the limit allows.
TEST(WatchEndToEnd, ARemovedFileIsDeletedWithPruneOnlyInScopeAndUnderTheLimit) {
  FakeIris server;
  Project project;
  project.dir.WriteFile("src/Demo/C.cls", classText("Demo.C", "first"));
  project.dir.WriteFile("src/Demo/D.cls", classText("Demo.D", "first"));
  // The pattern takes in the classes but not Tool.mac, and the limit of 1 lets a single removal
  // through while two in the same cycle are refused.
  WatchProcess watch(server, project.dir, {"-prune", "Demo.*.cls", "-prune-max", "1"});
  ASSERT_TRUE(watch.waitErr("👀 Watching ")) << watch.out() << watch.err();

  // One class in scope and one routine outside it leave the tree.
  ASSERT_EQ(unlink(project.path("src/Demo/B.cls").c_str()), 0);
  ASSERT_EQ(unlink(project.path("rtn/Tool.mac").c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return !server.StoredDocument("USER", "Demo.B.cls"); })) << watch.err();
  ASSERT_TRUE(watch.waitOut("   ➖ Gone from the tree [Tool.mac] (rtn/Tool.mac): still on the server (outside the "
                            "-prune scope)\n"))
      << watch.out();
  EXPECT_NE(watch.out().find("   ➖ Gone from the tree [Demo.B.cls] (src/Demo/B.cls)\n"), std::string::npos);
  EXPECT_TRUE(server.StoredDocument("USER", "Tool.mac"));

  // Two at once are more than -prune-max 1: nothing is deleted.
  ASSERT_EQ(unlink(project.path("src/Demo/C.cls").c_str()), 0);
  // Both removals have to fall into one cycle for the limit to apply; one at a time, each would be
  // within it. That is why nothing is waited for between them.
  ASSERT_EQ(unlink(project.path("src/Demo/D.cls").c_str()), 0);
  ASSERT_TRUE(watch.waitErr("-prune would delete 2 document(s), more than -prune-max 1")) << watch.err();
  ASSERT_TRUE(watch.waitErr("this cycle changed nothing on the server.\n")) << watch.err();
  EXPECT_EQ(watch.stop(SIGINT), 130);
  EXPECT_TRUE(server.StoredDocument("USER", "Demo.C.cls"));
  EXPECT_TRUE(server.StoredDocument("USER", "Demo.D.cls"));
  const std::vector<fakes::RecordedRequest> requests = server.Requests();
  // The one request is for Demo.B.cls. The refused cycle sent none, not even for the first of its
  // two documents.
  EXPECT_EQ(requestsLike(requests, "DELETE", "/docs").size(), 1u);
  EXPECT_EQ(compileStarts(server), 1u);  // a cycle that only deletes compiles nothing
}

// Documents of kinds no source file becomes are not the tree's: neither the first sync's prune
// nor a cycle's deletes them, only what was a source of the tree.
TEST(WatchEndToEnd, ThePruneLeavesDocumentsOfOtherKindsAlone) {
  FakeIris server;
  Project project;
  // Both names match the scope Demo.*, so only their kind can keep them from being deleted.
  const std::vector<std::string> otherKinds = {"Demo.Sett.ESD", "Demo.Mine.xml"};
  for (const std::string& name : otherKinds) server.StoreDocument("USER", name, {"<x/>"});
  // This one is a class without a file in the tree. Its removal by the first sync proves that
  // pruning is at work, without which the other checks would pass for nothing.
  server.StoreDocument("USER", "Demo.Old.cls", {"Class Demo.Old", "{", "}"});
  WatchProcess watch(server, project.dir, {"-prune", "Demo.*"});
  ASSERT_TRUE(watch.waitErr("👀 Watching ")) << watch.out() << watch.err();
  // No wait is needed, since the first sync, its deletions included, is over when the watching
  // line appears.
  EXPECT_FALSE(server.StoredDocument("USER", "Demo.Old.cls"));

  ASSERT_EQ(unlink(project.path("src/Demo/B.cls").c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return !server.StoredDocument("USER", "Demo.B.cls"); })) << watch.err();
  EXPECT_EQ(watch.stop(SIGINT), 130);
  std::vector<std::string> deleted;
  const std::vector<fakes::RecordedRequest> requests = server.Requests();
  for (const fakes::RecordedRequest* request : requestsLike(requests, "DELETE", "/docs"))
    deleted.push_back(request->body);
  // Each body is a JSON list of names. Comparing the whole sequence shows one request from the
  // first sync and one from the cycle, each with a single name.
  EXPECT_EQ(deleted, (std::vector<std::string>{R"(["Demo.Old.cls"])", R"(["Demo.B.cls"])"}));
  for (const std::string& name : otherKinds) EXPECT_TRUE(server.StoredDocument("USER", name)) << name;
}

TEST(WatchEndToEnd, FilesLeftOutByExcludeAreNeverSentNorRenamedByTheirHeaders) {
  FakeIris server;
  Project project;
  project.dir.WriteFile("test/Demo/ATest.cls", classText("Demo.ATest", "first"));
  WatchProcess watch(server, project.dir, {"-exclude", "test/**"});
  throughFirstSync(server, watch);

  // A save to an excluded file, then one to a routine whose header names another routine.
  writeFile(project.path("test/Demo/ATest.cls"), classText("Demo.ATest", "second"));
  // The document takes its name from the header, so the file Tool.mac now gives Demo.Tool.mac.
  writeFile(project.path("rtn/Tool.mac"), "ROUTINE Demo.Tool\n  quit\n");
  // This upload also serves as the marker that the watch has handled changes made after the
  // excluded save, so the zero checked below means something.
  ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.Tool.mac") == 1; })) << watch.err();
  EXPECT_EQ(watch.stop(SIGINT), 130);
  EXPECT_EQ(uploadsOf(server, "Demo.ATest.cls"), 0u);
  EXPECT_EQ(uploadedNames(server), (std::set<std::string>{"Demo.A.cls", "Demo.B.cls", "Tool.mac", "Demo.Tool.mac"}));
}

// A cycle with a problem sends nothing at all, and the session must recover by itself once the
// file is saved again.
TEST(WatchEndToEnd, ADuplicateNameBlocksTheCycleUntilItIsFixed) {
  FakeIris server;
  Project project;
  WatchProcess watch(server, project.dir);
  throughFirstSync(server, watch);

  // The new file declares the class that src/Demo/B.cls already holds, so it is unclear which text
  // the document should get.
  writeFile(project.path("src/Copy.cls"), classText("Demo.B", "copy"));
  ASSERT_TRUE(watch.waitErr("❌ Document Demo.B.cls would come from 2 files: src/Copy.cls, src/Demo/B.cls\n"))
      << watch.err();
  ASSERT_TRUE(
      watch.waitErr("⚠️  Nothing sent to the server: fix the 1 problem(s) above and save; the watch goes on.\n"));
  // The same file now declares a name nobody else uses, which clears the duplicate without B.cls
  // being touched.
  writeFile(project.path("src/Copy.cls"), classText("Demo.Copy", "fixed"));
  ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.Copy.cls") == 1; })) << watch.err();
  ASSERT_TRUE(waitFor([&] { return compileStarts(server) == 2; }));
  EXPECT_EQ(watch.stop(SIGINT), 130);

  EXPECT_EQ(uploadsOf(server, "Demo.B.cls"), 1u);
  EXPECT_EQ(uploadedNames(server), (std::set<std::string>{"Demo.A.cls", "Demo.B.cls", "Demo.Copy.cls", "Tool.mac"}));
  // The cycles are the first sync, the blocked one and the fixed one. The uploads are 3 plus
  // Demo.Copy.cls, as the blocked cycle sent none.
  EXPECT_TRUE(watch.err().ends_with("3 cycle(s), 4 upload(s), 1 failed cycle(s).\n")) << watch.err();
}

// A link that appears while the watch runs is checked before upload, so text from outside the
// folder doesn't reach the server.
TEST(WatchEndToEnd, ALinkLeadingOutOfTheFolderIsRefusedLikeInAScan) {
  FakeIris server;
  Project project;
  TempDir elsewhere;
  const std::string secret = elsewhere.WriteFile("secret.mac", "ROUTINE secret\n");
  WatchProcess watch(server, project.dir);
  throughFirstSync(server, watch);

  ASSERT_EQ(symlink(secret.c_str(), project.path("rtn/Leak.mac").c_str()), 0);
  ASSERT_TRUE(watch.waitErr("❌ rtn/Leak.mac is a symbolic link to " + secret + ", which leads outside the folder"))
      << watch.err();
  ASSERT_TRUE(watch.waitErr("⚠️  Nothing sent to the server")) << watch.err();
  EXPECT_EQ(watch.stop(SIGINT), 130);
  // The set would hold a further name had the link's target been sent, whether named after the
  // link or after the routine's header.
  EXPECT_EQ(uploadedNames(server), (std::set<std::string>{"Demo.A.cls", "Demo.B.cls", "Tool.mac"}));
}

TEST(WatchEndToEnd, AServerDownForOneCycleGetsThePendingDocumentFiveSecondsLater) {
  // Held by pointer so that the test can destroy the server in the middle and later build another
  // on the same port.
  auto server = std::make_unique<FakeIris>();
  const int port = server->port();
  Project project;
  TempDir reports;
  const std::string report = reports.path() + "/report.json";
  WatchProcess watch(*server, project.dir, {"-report", report});
  throughFirstSync(*server, watch);

  server.reset();  // down: connections to its port are refused
  writeFile(project.path("src/Demo/A.cls"), classText("Demo.A", "while down"));
  ASSERT_TRUE(watch.waitErr("   1 document(s) pending: retried with the next change or in 5 s.\n")) << watch.err();
  // Taken after the message was seen, so a little of the 5 s has already passed. The check below
  // therefore asks for at least 4.5 s and not the full 5.
  const auto failedAt = Clock::now();
  EXPECT_NE(watch.err().find("❌ Cannot reach the server at http://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << watch.err();

  // Back on the same port; no further change: the retry comes by itself.
  server = std::make_unique<FakeIris>(FakeIrisOptions{.port = port});
  // Another program could have taken the port in the meantime; without this check the test would
  // fail later with a less clear timeout.
  ASSERT_TRUE(server->listening());
  // The new server starts with empty records, so the retry is upload 1 and not 2. The same goes
  // for the compile count below.
  ASSERT_TRUE(waitFor([&] { return uploadsOf(*server, "Demo.A.cls") == 1; })) << watch.err();
  EXPECT_GE(Clock::now() - failedAt, 4500ms);
  ASSERT_TRUE(waitFor([&] { return compileStarts(*server) == 1; }));
  ASSERT_TRUE(watch.waitOut("] Retrying 1 pending document(s)\n\n🔎 Comparing 1 document(s)")) << watch.out();
  ASSERT_TRUE(waitFor([&] { return watch.out().ends_with("🎉 Compilation completed successfully!\n"); }));
  EXPECT_EQ(watch.stop(SIGTERM), 143);
  EXPECT_EQ(server->StoredDocument("USER", "Demo.A.cls")->at(3), "// while down");
  // The cycles are the first sync, the failed one and the retry. An attempt that never reached the
  // server doesn't count as an upload, so the total is 3 plus 1. SIGTERM is 15, hence status 143.
  EXPECT_TRUE(watch.err().ends_with("\n✋ Watch ended by SIGTERM: 3 cycle(s), 4 upload(s), 1 failed cycle(s).\n"))
      << watch.err();
  // One record per document, holding its latest outcome: the failure was mended by the retry.
  nlohmann::json written = nlohmann::json::parse(readAll(report));
  EXPECT_EQ(written["counts"], nlohmann::json({{"uploaded", 3}, {"unchanged", 0}, {"failed", 0}, {"skipped", 0}, {"deleted", 0}, {"refused", 0}}));
  ASSERT_EQ(written["documents"].size(), 3u);
  for (const nlohmann::json& document : written["documents"]) EXPECT_EQ(document["outcome"], "uploaded");
  // Failed cycles are counted for the whole session, so this stays 1 although no document is left
  // as failed.
  EXPECT_EQ(written["watch"]["failures"], 1);
}

// Counts matches that don't overlap, going on after the end of each: "aa" is found twice in
// "aaaa". The part must not be empty, or the search would stay at the same place.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(WatchEndToEnd, FailedCyclesKeepOneRecordPerDocumentForTheSession) {
  auto server = std::make_unique<FakeIris>();
  Project project;
  TempDir reports;
  const std::string report = reports.path() + "/report.json";
  WatchProcess watch(*server, project.dir, {"-report", report});
  throughFirstSync(*server, watch);

  // The server stays down while every file is saved again and again: each save is a cycle
  // that fails for every document still pending.
  server.reset();
  const std::vector<std::string> files = {"src/Demo/A.cls", "src/Demo/B.cls", "rtn/Tool.mac"};
  const std::string failedCycle = " document(s) pending: retried with the next change or in 5 s.\n";
  // Nine saves go round the three files, so each file is saved three times with a different text.
  for (int save = 0; save < 9; ++save) {
    const std::string& file = files[save % 3];
    // Counted before the save, so that the wait below asks for a further failed cycle and isn't
    // satisfied by an earlier one.
    const size_t before = occurrences(watch.err(), failedCycle);
    writeFile(project.path(file), file.ends_with(".mac") ? "ROUTINE Tool\n  quit ; " + std::to_string(save) + "\n"
                                                         : classText(file.find("A.cls") != std::string::npos ? "Demo.A" : "Demo.B",
                                                                     "save " + std::to_string(save)));
    ASSERT_TRUE(waitFor([&] { return occurrences(watch.err(), failedCycle) > before; })) << watch.err();
  }
  // The number of pending documents stops at 3 however often the files are saved, since a document
  // that is already pending isn't added again.
  EXPECT_NE(watch.err().find("   3 document(s) pending"), std::string::npos) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 143);

  nlohmann::json written = nlohmann::json::parse(readAll(report));
  // The first sync did upload all three, but each record holds the latest outcome, so the report
  // shows three failures and no upload.
  EXPECT_EQ(written["counts"], nlohmann::json({{"uploaded", 0}, {"unchanged", 0}, {"failed", 3}, {"skipped", 0}, {"deleted", 0}, {"refused", 0}}));
  ASSERT_EQ(written["documents"].size(), 3u) << written["documents"].dump();
  std::set<std::string> named;
  for (const nlohmann::json& document : written["documents"]) named.insert(document["document"].get<std::string>());
  EXPECT_EQ(named, (std::set<std::string>{"Demo.A.cls", "Demo.B.cls", "Tool.mac"}));
  // At least 9 and not exactly 9, because the automatic retry after 5 s can add failed cycles
  // between the saves.
  EXPECT_GE(written["watch"]["failures"].get<int>(), 9);
}

TEST(WatchEndToEnd, AFailedUploadStaysPendingAndGoesWithTheNextChange) {
  FakeIris server;
  Project project;
  WatchProcess watch(server, project.dir);
  throughFirstSync(server, watch);

  // One reply is queued, so the next upload of this class is refused with status 423 and the one
  // after it is answered as usual.
  server.QueueUploadReplies("Demo.A.cls", {fakes::Reply{.status = 423, .body = "locked"}});
  writeFile(project.path("src/Demo/A.cls"), classText("Demo.A", "refused once"));
  ASSERT_TRUE(watch.waitErr("all uploads failed (1 error(s)); 1 document(s) pending")) << watch.err();
  writeFile(project.path("src/Demo/B.cls"), classText("Demo.B", "next change"));
  // A and B go in one cycle, two uploads at once: either may end first.
  waitFor([&] { return uploadsOf(server, "Demo.B.cls") == 2 && uploadsOf(server, "Demo.A.cls") == 3; });
  // The result of the wait above is not checked; these two comparisons then name the document
  // whose count is wrong.
  ASSERT_EQ(uploadsOf(server, "Demo.B.cls"), 2u) << watch.err();
  EXPECT_EQ(uploadsOf(server, "Demo.A.cls"), 3u);  // the first sync's, the refused one, the retry
  EXPECT_EQ(server.StoredDocument("USER", "Demo.A.cls")->at(3), "// refused once");
  // The second compile belongs to the mended cycle. The failed one had nothing uploaded and
  // started none.
  ASSERT_TRUE(waitFor([&] { return compileStarts(server) == 2; }));
  EXPECT_EQ(watch.stop(SIGINT), 130);
  EXPECT_NE(watch.out().find("   ❌ Upload failed [Demo.A.cls]: "), std::string::npos) << watch.out();
  // The refused upload isn't counted: 3 from the first sync, none from the failed cycle and 2 from
  // the last make 5.
  EXPECT_TRUE(watch.err().ends_with("3 cycle(s), 5 upload(s), 1 failed cycle(s).\n")) << watch.err();
}

TEST(WatchEndToEnd, CtrlCOrSigtermDuringACompileCancelsItAndEndsTheSession) {
  for (auto [signal, status, name] : {std::tuple{SIGINT, 130, "Ctrl-C"}, std::tuple{SIGTERM, 143, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    // The compile lasts long enough for the signal to arrive while it is still running. The first
    // sync's compile takes as long, so each round of the loop needs a few seconds.
    FakeIris server(FakeIrisOptions{.compileDuration = 1500ms, .retryAfterSeconds = 1});
    Project project;
    TempDir reports;
    const std::string report = reports.path() + "/report.json";
    WatchProcess watch(server, project.dir, {"-report", report});
    throughFirstSync(server, watch);

    writeFile(project.path("src/Demo/B.cls"), classText("Demo.B", "long compile"));
    ASSERT_TRUE(waitFor([&] { return compileStarts(server) == 2; })) << watch.err();
    EXPECT_EQ(watch.stop(signal), status) << watch.err();
    const std::vector<fakes::RecordedRequest> requests = server.Requests();
    // The program has to tell the server to stop the running compile before it exits; merely
    // leaving would let the work go on, which the next check would also show.
    EXPECT_EQ(requestsLike(requests, "DELETE", "/work/1002").size(), 1u);
    EXPECT_EQ(server.WorksInProgress(), 0u);
    const std::string err = watch.err();
    // A cancelled cycle counts as a cycle but not as a failed one. Its upload was done before the
    // compile began, so the total is 4.
    EXPECT_TRUE(
        err.ends_with(fmt::format("\n✋ Watch ended by {}: 2 cycle(s), 4 upload(s), 0 failed cycle(s).\n", name)))
        << err;
    nlohmann::json written = nlohmann::json::parse(readAll(report));
    EXPECT_EQ(written["exit_status"], status);
    EXPECT_EQ(written["documents"].size(), 3u);  // one record per document for the session
    EXPECT_EQ(written["cancelled"], true);
  }
}

// Each cycle reads its files inside the folders the watch entered: a folder replaced by a link
// (as a checkout of another branch can do) is gone, and a -dir link pointed elsewhere while the
// watch runs does not move the watch.
TEST(WatchEndToEnd, AFolderSwappedForALinkIsGoneAndARepointedDirIsNotFollowed) {
  TempDir elsewhere;
  elsewhere.WriteFile("rtn/Tool.mac", "ROUTINE Tool\n  write \"elsewhere\"\n");
  // Looks for a word that stands only in the outside copy of the routine, in the body of each
  // upload, whatever document name it was sent under.
  auto readElsewhere = [](const FakeIris& server) {
    for (const fakes::RecordedRequest& r : server.Requests())
      if (r.method == "PUT" && r.body.find("elsewhere") != std::string::npos) return true;
    return false;
  };
  {
    SCOPED_TRACE("a folder swapped for a link");
    FakeIris server;
    Project project;
    WatchProcess watch(server, project.dir);
    throughFirstSync(server, watch);
    writeFile(project.path("rtn/Tool.mac"), "ROUTINE Tool\n  write \"saved\"\n");
    // The folder is swapped right after the save with no wait in between, so the cycle reads the
    // tree when the link is already in place. The saved text is then never sent and the upload
    // count stays at 1.
    std::filesystem::remove_all(project.path("rtn"));
    std::filesystem::create_directory_symlink(elsewhere.path() + "/rtn", project.path("rtn"));
    ASSERT_TRUE(watch.waitOut("   ➖ Gone from the tree [Tool.mac] (rtn/Tool.mac): still on the server\n"))
        << watch.out() << watch.err();
    EXPECT_EQ(watch.stop(SIGTERM), 143);
    EXPECT_EQ(uploadsOf(server, "Tool.mac"), 1u);
    EXPECT_FALSE(readElsewhere(server));
  }
  {
    SCOPED_TRACE("a -dir link pointed elsewhere");
    FakeIris server;
    Project project;
    TempDir links;
    const std::string link = links.path() + "/src";
    std::filesystem::create_directory_symlink(project.dir.path(), link);
    WatchProcess watch(server, link, {});
    throughFirstSync(server, watch);
    // Written through the project's real path, so the save reaches the original folder whatever
    // the link points to.
    writeFile(project.path("rtn/Tool.mac"), "ROUTINE Tool\n  write \"saved\"\n");
    std::filesystem::create_directory_symlink(elsewhere.path(), links.path() + "/next");
    // Renaming a new link over the old one swaps them in one step, so the path given as -dir is
    // never missing, only leads elsewhere.
    std::filesystem::rename(links.path() + "/next", link);
    ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Tool.mac") == 2; })) << watch.err();
    ASSERT_TRUE(waitFor([&] { return compileStarts(server) == 2; }));
    EXPECT_EQ(watch.stop(SIGTERM), 143);
    EXPECT_EQ(server.StoredDocument("USER", "Tool.mac")->at(1), "  write \"saved\"");
    EXPECT_FALSE(readElsewhere(server));
  }
}

// A chain of `depth` folders named d below `root` with one source at the bottom, made, changed
// and removed through descriptors: its path is longer than any system call takes.
int openChainBottom(const std::string& root, int depth, bool make) {
  // Returns an open descriptor that the caller must close, or a negative value when a folder on
  // the way can't be opened.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    if (make) mkdirat(fd, "d", 0755);
    int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    // The parent is closed as soon as the child is open, so a chain of thousands of folders takes
    // no more than two descriptors at a time.
    close(fd);
    fd = child;
  }
  return fd;
}

// Opens the file relative to a folder's descriptor, so the length of the full path doesn't matter.
// An existing file is emptied and rewritten in place.
void writeAt(int folder, const char* name, const std::string& bytes) {
  int file = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(file);
}

// Removes the chain from the bottom up, since a folder can be removed only when it is empty. It
// expects the depth with which the chain was made and ends at the root, which it leaves in place.
void removeChain(const std::string& root, int depth) {
  int fd = openChainBottom(root, depth, false);
  unlinkat(fd, "Deep.mac", 0);
  for (int level = 0; level < depth; ++level) {
    // The parent is opened through the child before the child is closed; that is the only way up,
    // as no path to it could be passed to a call.
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY);
    close(fd);
    unlinkat(parent, "d", AT_REMOVEDIR);
    fd = parent;
  }
  close(fd);
}

TEST(WatchEndToEnd, AChainOfThousandsOfFoldersIsWatchedAndItsDeepestFileSynced) {
  // Each level adds two characters, so 3000 levels make a path of about 6000 bytes, beyond the
  // 4096 that Linux takes in one call.
  constexpr int kDepth = 3000;
  FakeIris server;
  Project project;
  // Stays open for the whole test, because the save below needs it to reach the deepest folder
  // again.
  int bottom = openChainBottom(project.dir.path(), kDepth, true);
  ASSERT_GE(bottom, 0);
  writeAt(bottom, "Deep.mac", "ROUTINE Deep\n  quit\n");
  {
    // In a block of its own so that the child has ended before the chain is taken apart.
    WatchProcess watch(server, project.dir);
    throughFirstSync(server, watch);
    ASSERT_EQ(uploadsOf(server, "Deep.mac"), 1u);
    writeAt(bottom, "Deep.mac", "ROUTINE Deep\n  quit ; saved\n");
    // A message that names the deepest file can be thousands of characters long, so only the start
    // is shown on failure.
    EXPECT_TRUE(waitFor([&] { return uploadsOf(server, "Deep.mac") == 2; })) << watch.err().substr(0, 2000);
    EXPECT_EQ(watch.stop(SIGTERM), 143);
  }
  close(bottom);
  removeChain(project.dir.path(), kDepth);
  EXPECT_EQ(server.StoredDocument("USER", "Deep.mac")->at(1), "  quit ; saved");
}

TEST(WatchEndToEnd, TheStatusLineOfASmartTerminalShowsWatchingAndTheLastCycle) {
  FakeIris server;
  Project project;
  ProcessOptions options;
  // Only standard error is a terminal here, which lets the test check that the status line is
  // drawn there and leaves standard output free of it.
  options.terminal = Terminal::StandardError;
  options.whileRunning = [&](int pid) {
    // Each save's quiet period (200 ms) outlasts a tick of the status line (100 ms), so the
    // "watching" picture is drawn before each cycle starts.
    if (waitFor([&] { return compileStarts(server) == 1; })) {
      for (int round = 2; round <= 3; ++round) {
        writeFile(project.path("src/Demo/A.cls"), classText("Demo.A", "save " + std::to_string(round)));
        // On a timeout the loop ends but the signal below is still sent, so the program stops and
        // the expectations afterwards report the failure.
        if (!waitFor([&] { return compileStarts(server) == static_cast<size_t>(round); })) break;
      }
    }
    // The third compile may be cut short by this signal. The picture of the last cycle is instead
    // drawn while the watch waits before the third cycle, and shows the result of the second.
    kill(pid, SIGINT);
  };
  ProcessResult result = RunProcess(
      {DocferryBinary(), "-dir", project.dir.path(), "-endpoint", server.url(), "-pass", "pw", "-watch"}, options);
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_EQ(compileStarts(server), 3u);
  // The carriage return marks the start of a redraw of the status line. The time is matched by
  // pattern because it changes with each run.
  EXPECT_TRUE(std::regex_search(result.err,
                                std::regex(R"(\rwatching; first sync \d\d:\d\d:\d\d: 3 uploaded, compiled, elapsed )")))
      << result.err;
  EXPECT_TRUE(std::regex_search(result.err,
                                std::regex(R"(\rwatching; last cycle \d\d:\d\d:\d\d: 1 uploaded, compiled, elapsed )")))
      << result.err;
  EXPECT_EQ(result.out.find('\r'), std::string::npos);
}

// In a git work tree the watch uploads saves no commit holds yet. The next cycle finds its own
// upload on the server: that is not a change made on the server. A copy someone else put there is.
TEST(WatchEndToEnd, InAGitWorkTreeItsOwnSavesAreNotDriftButAServerChangeIs) {
  FakeIris server;
  history::GitFixture git;
  git.Write("src/Demo/A.cls", classText("Demo.A", "first"));
  git.CommitAll("first");
  const std::string file = git.path() + "/src/Demo/A.cls";
  WatchProcess watch(server, git.path(), {});
  ASSERT_TRUE(watch.waitErr("👀 Watching ")) << watch.out() << watch.err();

  // Two saves in a row, neither committed: the second cycle finds the first save on the server.
  for (const char* note : {"second", "third"}) {
    // Counted before the save, so the wait asks for one more upload in either round.
    const size_t uploads = uploadsOf(server, "Demo.A.cls");
    writeFile(file, classText("Demo.A", note));
    ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.A.cls") == uploads + 1; })) << watch.err();
  }
  // The server counts an upload when it arrives: wait until it has stored the last save.
  ASSERT_TRUE(waitFor([&] {
    std::optional<std::vector<std::string>> stored = server.StoredDocument("USER", "Demo.A.cls");
    return stored && stored->size() > 3 && stored->at(3) == "// third";
  }));
  // Someone fixes the document on the server; the next save overwrites it and says so.
  std::vector<std::string> fixed = {"Class Demo.A", "{", "", "// fixed on the server", "", "}"};
  // Must not happen before the third save is stored, or that save would overwrite the text placed
  // here and there would be no drift to find.
  server.StoreDocument("USER", "Demo.A.cls", fixed);
  writeFile(file, classText("Demo.A", "fourth"));
  const std::string drifted =
      "⚠️  Drifted [Demo.A.cls]: the server's copy matches no commit of the repository; this deploy overwrites it.\n";
  ASSERT_TRUE(watch.waitErr(drifted)) << watch.err();
  // The uploads are the first sync's and the saves named second, third and fourth; the text placed
  // directly on the server isn't one.
  EXPECT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.A.cls") == 4; })) << watch.err();
  EXPECT_EQ(watch.stop(SIGINT), 130) << watch.err();
  const std::string err = watch.err();
  EXPECT_EQ(occurrences(err, "Drifted ["), 1u) << err;  // the server's change, not the watch's own saves
}

// No server is started, because these combinations must be refused before any connection is made.
// Only the start of standard error is compared.
TEST(WatchEndToEnd, RefusesOptionsItCannotWorkWith) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-gitlab-project", "g/p"}, "-watch follows a local folder (-dir); it cannot be used with -gitlab-project\n"},
      {{"-dry-run"}, "-watch uploads every change it sees; it cannot be used with -dry-run"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-watch"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with(message)) << result.err;
    // Empty standard output shows that the program stopped before it announced a scan of the
    // folder.
    EXPECT_EQ(result.out, "");
  }
}

// -test: every cycle's compile is followed by the tree's test classes, whichever file was saved.
TEST(WatchEndToEnd, ASaveRunsTheTestClassesAfterItsCompile) {
  FakeIris server;
  server.AddTestClass({"Demo.A", {{"Works", fakes::TestEnding::Pass, 1}}});
  Project project;
  WatchProcess watch(server, project.dir, {"-test", "Demo.A"});
  ASSERT_TRUE(watch.waitErr("👀 Watching ")) << watch.out() << watch.err();
  // The first sync runs the tests before the watching line appears, so the result is already
  // there. This run is the first of the two counted below.
  EXPECT_EQ(occurrences(watch.out(), "✅ Tests: 1 passed, 0 failed, 0 skipped in 1.00 ms\n"), 1u) << watch.out();

  // The saved class is not the one with tests, so a second run shows that the tests don't depend
  // on which file changed.
  writeFile(project.path("src/Demo/B.cls"), classText("Demo.B", "second"));
  ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "Demo.B.cls") == 2; })) << watch.err();
  ASSERT_TRUE(waitFor([&] { return occurrences(watch.out(), "✅ Tests: 1 passed") == 2; })) << watch.out();
  EXPECT_EQ(server.LastUnitTestRequest(), std::vector<std::string>{"Demo.A"});
  const std::string out = watch.out();
  // Both searches go from the end, so they compare the last compile with the last test run and not
  // the pair from the first sync.
  EXPECT_LT(out.rfind("🎉 Compilation completed successfully!"), out.rfind("🧪 Running the tests of 1 class(es)...\n"));
  EXPECT_EQ(watch.stop(SIGINT), 130) << watch.err();
}

// A web application's files are watched as sources are: a save, a new binary file and a
// removal each reach the server, and a static file never reaches a compile.
TEST(WatchEndToEnd, WebFilesAreSavedAddedAndRemoved) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  dir.WriteFile("web/a.js", "let a = 1;\n");
  // Files below web become documents under /csp/user, and the scope of -prune covers them, so that
  // removing one deletes it from the server.
  WatchProcess watch(server, dir, {"-web-app", "/csp/user=web", "-prune", "/csp/user/*"});
  ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "/csp/user/a.js") == 1; })) << watch.err();
  ASSERT_TRUE(watch.waitOut("🎉 Compilation completed successfully!\n")) << watch.out();

  writeFile(dir.path() + "/web/a.js", "let a = 2;\n");
  ASSERT_TRUE(waitFor([&] { return uploadsOf(server, "/csp/user/a.js") == 2; })) << watch.err();
  std::string bytes(300, '\0');
  // Runs from 255 down to 0 and begins again at index 256. The file thus holds each byte value,
  // zero bytes and invalid UTF-8 included, and any treatment as text would change it.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(255 - i % 256);
  writeFile(dir.path() + "/web/logo.png", bytes);
  // Compares the stored bytes themselves, so the wait ends only when the file has arrived
  // unaltered.
  ASSERT_TRUE(waitFor([&] { return server.StoredBytes("USER", "/csp/user/logo.png") == bytes; })) << watch.err();
  std::filesystem::remove(dir.path() + "/web/a.js");
  ASSERT_TRUE(waitFor([&] { return !server.StoredDocument("USER", "/csp/user/a.js"); })) << watch.out();
  EXPECT_EQ(watch.stop(SIGINT), 130) << watch.err();

  EXPECT_EQ(server.StoredDocument("USER", "A.mac"), std::vector<std::string>{"ROUTINE A"});
  const std::vector<fakes::RecordedRequest> requests = server.Requests();
  // Goes through the compiles of the whole session, the first sync's included, since the web file
  // was also uploaded then.
  for (const fakes::RecordedRequest* start : requestsLike(requests, "POST", "/work"))
    EXPECT_EQ(start->body.find("/csp/user/"), std::string::npos) << start->body;
}

}  // namespace
}  // namespace docferry::testing
