/*
 * Holds the refused option combinations as data and finds the first one a command line breaks.
 * Each rule is a pair of bit masks over the named options plus a message, so checking is two mask
 * tests per rule and a new combination needs only a new table entry. The caller asks once per
 * parse step, with facts gathered after that step; asked earlier, a rule would judge values not
 * parsed yet.
 */
#include "app/option_rules.h"

#include <fmt/format.h>

#include <array>

#include "util/quote.h"

namespace docferry::app {
namespace {

// Has to give the same bit as OptionFacts::Set and Has, since rule masks are compared with
// facts.Named directly. The 20 options fit the 32 bits; a value of 32 or more would make the shift
// undefined.
constexpr uint32_t bit(Named option) { return 1u << static_cast<unsigned>(option); }

// `All` and `None` work together: with `All` holding Diff and `None` holding Plan and
// SkipUnchanged, -diff is refused only when neither of the other two is named, as a single bit of
// `None` lets the command line pass. When `worded` is set, `Message` is not used.
struct OptionRule {
  ParseStep After;     // checked once this step has parsed what the rule reads
  uint32_t All;        // the rule refuses a command line that names every one of these...
  uint32_t None;       // ...and none of these
  std::string_view Message;
  std::string (*worded)(const OptionFacts&) = nullptr;  // for a message that names values
};

// A repeated option keeps its last value, but where a run deletes what the tree lacks, a folder
// silently dropped for another would delete the documents of the first: refuse the ambiguity.
std::string repeatedFolder(const OptionFacts& facts) {
  // Chooses the wording for both rules that use this function. Pruning comes first when both
  // options hold values, because deletion is the worse loss.
  const bool prune = facts.Has(Named::PruneListed);
  return fmt::format("-dir is given more than once, as {} and as {}; with {} the documents of a folder left out "
                     "would be {}. Give one -dir",
                     Quote(facts.OtherFolder), Quote(facts.Directory), prune ? "-prune" : "-pull",
                     prune ? "deleted" : "written into the wrong folder");
}

using enum Named;
using enum ParseStep;

// Order matters among rules of the same step: -pull with both -dry-run and -watch is told about
// -dry-run, whose rule stands first. Between steps it has no effect, as RefusedCombination looks
// only at the rules of the step asked for. No rule is tied to PrunePatterns.
constexpr std::array kRules = {
    // -test, -test-timeout
    OptionRule{TestPatterns, bit(TestTimeoutGiven), bit(Tests),
               "-test-timeout bounds the unit tests that -test runs: use it with -test."},
    // Either would end the run green without a test having run.
    OptionRule{TestPatterns, bit(Tests) | bit(PullListed), 0,
               "-test runs the unit tests after a deploy, and -pull deploys nothing: drop -test, or run the tests "
               "with a deploy."},
    OptionRule{TestPatterns, bit(Tests) | bit(NoCompile), 0,
               "-test runs the unit tests on the code the deploy compiled; with -compile=false the server would test "
               "code it has not compiled. Drop -compile=false or -test."},
    // -pull, -pull-overwrite
    OptionRule{TestPatterns, bit(PullOverwrite), bit(PullGiven),
               "-pull-overwrite says how -pull treats local work: use it with -pull."},
    OptionRule{PullPatterns, bit(PullGiven) | bit(GitLabProject), 0,
               "-pull writes into a local folder (-dir); it cannot be used with -gitlab-project."},
    OptionRule{PullPatterns, bit(PullGiven) | bit(DryRun), 0,
               "-pull cannot be used with -dry-run: -plan -pull shows what a pull would write, changing nothing."},
    OptionRule{PullPatterns, bit(PullGiven) | bit(Watch), 0,
               "-pull cannot be used with -watch: -watch sends the folder's changes to the server."},
    OptionRule{PullPatterns, bit(PullGiven) | bit(PruneGiven), 0,
               "-pull cannot be used with -prune: a pull never deletes anything, on the server or in the folder."},
    OptionRule{PullPatterns, bit(PullGiven) | bit(Diff), bit(Plan),
               "-diff with -pull shows what a pull would change: use it with -plan -pull."},
    // -plan, -diff
    OptionRule{PullPatterns, bit(Plan) | bit(DryRun), 0,
               "-plan and -dry-run cannot be used together: -plan reads the server to show what a deploy would "
               "change, -dry-run contacts no server. Drop one of them."},
    OptionRule{PullPatterns, bit(DetailedExitcode), bit(Plan),
               "-detailed-exitcode makes the exit status of -plan tell whether a deploy would change anything: use "
               "it with -plan."},
    OptionRule{PullPatterns, bit(Diff), bit(Plan) | bit(SkipUnchanged),
               "-diff shows what the comparison with the server's copies finds: use it with -plan or with "
               "-skip-unchanged."},
    // -drift
    OptionRule{Drift, bit(DriftGiven) | bit(DryRun), 0,
               "-drift and -dry-run cannot be used together: -drift reads the server's copies, -dry-run contacts no "
               "server. Drop one of them."},
    // -watch
    OptionRule{Drift, bit(Watch) | bit(GitLabProject), 0,
               "-watch follows a local folder (-dir); it cannot be used with -gitlab-project"},
    OptionRule{Drift, bit(Watch) | bit(Plan), 0,
               "-watch uploads every change it sees; it cannot be used with -plan (run -plan alone to see what a "
               "deploy would change)"},
    OptionRule{Drift, bit(Watch) | bit(DryRun), 0,
               "-watch uploads every change it sees; it cannot be used with -dry-run (preview the folder with "
               "-dry-run alone)"},
    // -exclude, -dir, -gitlab-archive
    OptionRule{Rest, bit(Exclude) | bit(PruneListed), bit(Dir),
               "-exclude with -prune needs -dir: the documents of GitLab files left out are not known without "
               "downloading them, so -prune could delete them. Drop -exclude or -prune for a GitLab project"},
    OptionRule{Rest, bit(DirRepeated) | bit(PruneListed), 0, "", repeatedFolder},
    OptionRule{Rest, bit(DirRepeated) | bit(PullListed), bit(PruneListed), "", repeatedFolder},
    OptionRule{Rest, bit(GitLabArchive) | bit(Dir), 0,
               "flag -gitlab-archive reads a GitLab project and cannot be used with -dir: drop one of them"},
};

}  // namespace

std::optional<std::string> RefusedCombination(const OptionFacts& facts, ParseStep step) {
  for (const OptionRule& rule : kRules) {
    // The first test needs equality, not just a nonzero result, or one option of a pair would be
    // refused on its own. For the first rule `All` is 1 and `None` is 2: facts of 1 (-test-timeout
    // alone) are refused, while facts of 3 (with -test) pass.
    if (rule.After != step || (facts.Named & rule.All) != rule.All || (facts.Named & rule.None) != 0) continue;
    // Returns at the first broken rule, so a command line with several problems hears of one at a
    // time.
    return rule.worded ? rule.worded(facts) : std::string(rule.Message);
  }
  return std::nullopt;
}

}  // namespace docferry::app
