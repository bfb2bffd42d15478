#include "pipeline/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include <dtl/dtl.hpp>

#include "atelier/documents.h"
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

std::vector<std::string_view> withoutTrailingEmptyLines(std::vector<std::string_view> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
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

Result<void> ShowDiffs(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                       const std::vector<size_t>& indices, const std::vector<std::string>& deletions,
                       ui::Printer& printer) {
  // The same batches as the comparison's reads, over the chosen files only.
  std::vector<scanner::FileItem> chosen;
  chosen.reserve(indices.size());
  for (size_t index : indices) chosen.push_back(files[index]);
  const std::vector<std::vector<size_t>> batches = PlanBatches(chosen);

  struct BatchText {
    std::string text;  // the diffs of the batch, in its order
    std::optional<Error> error;
  };
  std::function<BatchText(size_t)> work = [&](size_t b) {
    std::vector<std::string> names;
    for (size_t k : batches[b]) names.push_back(chosen[k].DocName);
    BatchText out;
    auto read = atelier::ReadDocuments(*config.AtelierClient, config.Namespace, names);
    if (!read) {
      out.error = std::move(read.error());
      return out;
    }
    std::map<std::string_view, const atelier::ServerDocument*> byName;
    for (const atelier::ServerDocument& item : read->Items) byName.emplace(item.Name, &item);
    // Texts from the server and the files: control characters escaped on a terminal.
    auto shown = [&printer](std::string_view line) { return printer.ForOut(line); };
    for (size_t k : batches[b]) {
      const scanner::FileItem& file = chosen[k];
      std::vector<std::string> localText, serverText;
      for (size_t line = 0; line < file.LineCount(); ++line) localText.push_back(shown(file.Line(line)));
      auto found = byName.find(file.DocName);
      if (found != byName.end() && found->second->HasLines)
        for (const std::string& line : found->second->Content) serverText.push_back(shown(line));
      std::vector<std::string_view> local(localText.begin(), localText.end());
      std::vector<std::string_view> server(serverText.begin(), serverText.end());
      out.text += UnifiedDiff(shown("server/" + file.DocName), shown("local/" + file.RelPath),
                              withoutTrailingEmptyLines(server), withoutTrailingEmptyLines(local), config.DiffColour);
    }
    return out;
  };
  std::atomic<bool> failed{false};
  std::function<bool()> stopping = [&] { return failed || CancelRequested(); };
  std::function<BatchText(size_t)> guarded = [&](size_t b) {
    BatchText out = work(b);
    if (out.error) failed = true;
    return out;
  };
  auto finished = RunBounded(batches.size(), PoolSize(config.Concurrency, batches.size()), guarded, stopping);
  if (!finished) return std::unexpected(finished.error());
  std::vector<std::string> texts(batches.size());
  for (Finished<BatchText>& done : *finished) {
    if (done.value.error) return Fail("cannot read the server's copies for -diff", *done.value.error);
    texts[done.index] = std::move(done.value.text);
  }
  std::string all;
  for (const std::string& text : texts) all += text;
  for (const std::string& name : deletions)
    fmt::format_to(std::back_inserter(all), "Only on the server, to be deleted: {}\n", printer.ForOut(name));
  printer.Out(all);
  return {};
}

}  // namespace docferry::pipeline
