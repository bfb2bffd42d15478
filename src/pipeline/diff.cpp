#include "pipeline/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <dtl/dtl.hpp>

#include "atelier/documents.h"
#include "pipeline/edit_bound.h"
#include "pipeline/server_copies.h"
#include "pipeline/worker_pool.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

constexpr std::string_view kRed = "\x1b[31m", kGreen = "\x1b[32m", kCyan = "\x1b[36m", kReset = "\x1b[0m";

// One line of the edit script: ' ', '-' or '+', and the line.
struct Edit {
  char mark;
  std::string_view text;
};

std::vector<Edit> editScript(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after) {
  // Deletions first within each change, as diff -u prints them.
  dtl::Diff<std::string_view, std::vector<std::string_view>> diff(before, after, true);
  diff.compose();
  std::vector<Edit> script;
  for (const auto& [text, info] : diff.getSes().getSequence()) {
    char mark = info.type == dtl::SES_ADD ? '+' : info.type == dtl::SES_DELETE ? '-' : ' ';
    script.push_back(Edit{mark, text});
  }
  return script;
}

// "-a,b" as diff -u writes a range: the count is left out when it is 1, and an empty range
// names the line before it.
std::string range(size_t first, size_t count) {
  if (count == 1) return fmt::format("{}", first + 1);
  return fmt::format("{},{}", count == 0 ? first : first + 1, count);
}

}  // namespace

std::string UnifiedHunks(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                         bool colour, size_t context) {
  const std::vector<Edit> script = editScript(before, after);
  std::string out;
  size_t i = 0;
  // Positions in `before` and `after` of script[i].
  size_t beforeAt = 0, afterAt = 0;
  auto advance = [&](size_t to) {
    for (; i < to; ++i) {
      if (script[i].mark != '+') ++beforeAt;
      if (script[i].mark != '-') ++afterAt;
    }
  };
  while (true) {
    size_t firstChange = i;
    while (firstChange < script.size() && script[firstChange].mark == ' ') ++firstChange;
    if (firstChange == script.size()) break;
    // A hunk starts `context` lines before its first change and runs on while the next change
    // comes within 2 * context common lines.
    size_t start = firstChange >= i + context ? firstChange - context : i;
    size_t end = firstChange;
    while (true) {
      while (end < script.size() && script[end].mark != ' ') ++end;
      size_t next = end;
      while (next < script.size() && script[next].mark == ' ') ++next;
      if (next == script.size() || next - end > 2 * context) {
        end = std::min(script.size(), end + context);
        break;
      }
      end = next;
    }
    advance(start);
    size_t removed = 0, added = 0;
    for (size_t k = start; k < end; ++k) {
      removed += script[k].mark != '+';
      added += script[k].mark != '-';
    }
    std::string header = fmt::format("@@ -{} +{} @@", range(beforeAt, removed), range(afterAt, added));
    if (colour) header = fmt::format("{}{}{}", kCyan, header, kReset);
    out += header + "\n";
    for (size_t k = start; k < end; ++k) {
      const Edit& edit = script[k];
      if (colour && edit.mark != ' ') {
        fmt::format_to(std::back_inserter(out), "{}{}{}{}\n", edit.mark == '-' ? kRed : kGreen, edit.mark, edit.text,
                       kReset);
      } else {
        fmt::format_to(std::back_inserter(out), "{}{}\n", edit.mark, edit.text);
      }
    }
    advance(end);
  }
  return out;
}

std::string UnifiedDiff(std::string_view beforeLabel, std::string_view afterLabel,
                        const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                        bool colour) {
  std::string hunks = UnifiedHunks(before, after, colour);
  if (hunks.empty()) return hunks;
  return fmt::format("--- {}\n+++ {}\n", beforeLabel, afterLabel) + hunks;
}

namespace {

// The most edits a diff of `lines` lines in all may take: the search for them costs about
// lines x edits comparisons, kept to a fraction of a second.
size_t editLimit(size_t lines) {
  constexpr size_t kComparisons = 100'000'000, kFewest = 200, kMost = 5000;
  return std::clamp(kComparisons / std::max<size_t>(lines, 1), kFewest, kMost);
}

// Batches finish in any order; their diffs are printed in batch order as soon as every batch
// before them is printed, so only the batches that finished early wait in memory.
class InOrderPrinter {
 public:
  InOrderPrinter(ui::Printer& printer, size_t count) : printer_(printer), waiting_(count) {}
  void Done(size_t index, std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    waiting_[index] = std::move(text);
    for (; next_ < waiting_.size() && waiting_[next_]; ++next_) {
      printer_.Out(*waiting_[next_]);
      waiting_[next_].reset();
    }
  }

 private:
  ui::Printer& printer_;
  std::mutex mutex_;
  std::vector<std::optional<std::string>> waiting_;
  size_t next_ = 0;
};

}  // namespace

std::optional<std::string> BoundedDiff(std::string_view beforeLabel, std::string_view afterLabel,
                                       const std::vector<std::string_view>& before,
                                       const std::vector<std::string_view>& after, bool colour) {
  const size_t limit = editLimit(before.size() + after.size());
  switch (EditsWithin(before, after, limit)) {
    case EditBound::Within:
      return UnifiedDiff(beforeLabel, afterLabel, before, after, colour);
    case EditBound::Beyond:
      return fmt::format("--- {}\n+++ {}\n@@ more than {} lines differ ({} lines on the server, {} local): too large "
                         "to show @@\n",
                         beforeLabel, afterLabel, limit, before.size(), after.size());
    case EditBound::Cancelled:
      break;
  }
  return std::nullopt;
}

Result<void> ShowDiffs(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                       const std::vector<size_t>& indices, const std::vector<std::string>& deletions,
                       ui::Printer& printer) {
  // The same batches as the comparison's reads, over the chosen files only (not copied: their
  // texts can be most of the run's memory).
  std::vector<size_t> sizes;
  sizes.reserve(indices.size());
  for (size_t index : indices) sizes.push_back(files[index].RawBytes.size());
  const std::vector<std::vector<size_t>> batches = PlanBatchesBySize(sizes);
  auto chosen = [&](size_t k) -> const scanner::FileItem& { return files[indices[k]]; };
  InOrderPrinter inOrder(printer, batches.size());

  // Texts from the server and the files: on a terminal, copies with control characters
  // escaped; elsewhere the lines as they are, uncopied.
  struct ShownLines {
    std::vector<std::string> escaped;
    std::vector<std::string_view> lines;
  };
  auto shownLines = [&printer](auto count, auto lineAt) {
    ShownLines shown;
    shown.lines.reserve(count);
    if (printer.EscapesOut()) {
      shown.escaped.reserve(count);
      for (size_t i = 0; i < count; ++i) shown.escaped.push_back(printer.ForOut(lineAt(i)));
      shown.lines.assign(shown.escaped.begin(), shown.escaped.end());
    } else {
      for (size_t i = 0; i < count; ++i) shown.lines.push_back(lineAt(i));
    }
    while (!shown.lines.empty() && shown.lines.back().empty()) shown.lines.pop_back();  // as the comparison does
    return shown;
  };

  std::function<std::optional<Error>(size_t)> work = [&](size_t b) -> std::optional<Error> {
    std::vector<std::string> names;
    for (size_t k : batches[b]) names.push_back(chosen(k).DocName);
    auto read = atelier::ReadDocuments(*config.AtelierClient, config.Namespace, names);
    if (!read) return std::move(read.error());
    std::map<std::string_view, const atelier::ServerDocument*> byName;
    for (const atelier::ServerDocument& item : read->Items) byName.emplace(item.Name, &item);
    std::string text;  // the diffs of the batch, in its order
    for (size_t k : batches[b]) {
      if (CancelRequested()) return std::nullopt;
      const scanner::FileItem& file = chosen(k);
      ShownLines local = shownLines(file.LineCount(), [&file](size_t i) { return file.Line(i); });
      auto found = byName.find(file.DocName);
      const bool onServer = found != byName.end() && found->second->HasLines;
      ShownLines server = shownLines(onServer ? found->second->Content.size() : 0, [&](size_t i) -> std::string_view {
        return found->second->Content[i];
      });
      std::optional<std::string> diff = BoundedDiff(printer.ForOut("server/" + file.DocName),
                                                    printer.ForOut("local/" + file.RelPath), server.lines,
                                                    local.lines, config.DiffColour);
      if (!diff) return std::nullopt;  // cancelled
      text += *diff;
    }
    inOrder.Done(b, std::move(text));
    return std::nullopt;
  };
  std::atomic<bool> failed{false};
  std::function<bool()> stopping = [&] { return failed || CancelRequested(); };
  std::function<std::optional<Error>(size_t)> guarded = [&](size_t b) {
    std::optional<Error> error = work(b);
    if (error) failed = true;
    return error;
  };
  auto finished = RunBounded(batches.size(), PoolSize(config.Concurrency, batches.size()), guarded, stopping);
  if (!finished) return std::unexpected(finished.error());
  for (Finished<std::optional<Error>>& done : *finished)
    if (done.value) return Fail("cannot read the server's copies for -diff", *done.value);
  if (CancelRequested()) return {};
  std::string lines;
  for (const std::string& name : deletions)
    fmt::format_to(std::back_inserter(lines), "Only on the server, to be deleted: {}\n", printer.ForOut(name));
  printer.Out(lines);
  return {};
}

}  // namespace docferry::pipeline
