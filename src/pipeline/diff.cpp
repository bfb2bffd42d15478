#include "pipeline/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "atelier/binary_content.h"
#include "atelier/documents.h"
#include "compare/text_diff.h"
#include "pipeline/server_copies.h"
#include "util/cancel.h"
#include "util/worker_pool.h"

namespace docferry::pipeline {
namespace {

// Batches finish in any order; their diffs are printed in batch order as soon as every batch
// before them is printed, so only the batches that finished early wait in memory.
class InOrderPrinter {
 public:
  InOrderPrinter(ui::Printer& printer, size_t count) : printer_(printer), waiting_(count) {}
  void Done(size_t index, std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    waiting_[index] = std::move(text);
    for (; next_ < waiting_.size() && waiting_[next_]; ++next_) {
      printer_.Out(*waiting_[next_], ui::OutKind::Essential);  // asked for by -diff, so -q keeps it
      waiting_[next_].reset();
    }
  }

 private:
  ui::Printer& printer_;
  std::mutex mutex_;
  std::vector<std::optional<std::string>> waiting_;
  size_t next_ = 0;
};

// Bytes have no lines to show: one line says they differ, with both sizes.
std::string binaryDiffLine(const scanner::FileItem& file, const atelier::ServerDocument* server,
                           ui::Printer& printer) {
  std::string serverSize = "none";
  if (server != nullptr && server->HasLines) {
    size_t bytes = 0;
    if (server->Enc == true) {
      bytes = atelier::DecodeBinaryPieces(server->Content).value_or("").size();
    } else {
      for (const std::string& line : server->Content) bytes += line.size() + 1;
    }
    serverSize = fmt::format("{} bytes", bytes);
  }
  return fmt::format("Binary files server/{} and local/{} differ (server: {}, local: {} bytes)\n",
                     printer.ForOut(file.DocName), printer.ForOut(file.RelPath), serverSize, file.RawBytes.size());
}

}  // namespace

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
    std::vector<std::string> Escaped;
    std::vector<std::string_view> Lines;
  };
  auto shownLines = [&printer](auto count, auto lineAt) {
    ShownLines shown;
    shown.Lines.reserve(count);
    if (printer.EscapesOut()) {
      shown.Escaped.reserve(count);
      for (size_t i = 0; i < count; ++i) shown.Escaped.push_back(printer.ForOut(lineAt(i)));
      shown.Lines.assign(shown.Escaped.begin(), shown.Escaped.end());
    } else {
      for (size_t i = 0; i < count; ++i) shown.Lines.push_back(lineAt(i));
    }
    while (!shown.Lines.empty() && shown.Lines.back().empty()) shown.Lines.pop_back();  // as the comparison does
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
      if (auto found = byName.find(file.DocName);
          file.Form == kinds::ContentForm::Bytes || (found != byName.end() && found->second->Enc == true)) {
        text += binaryDiffLine(file, found == byName.end() ? nullptr : found->second, printer);
        continue;
      }
      ShownLines local = shownLines(file.LineCount(), [&file](size_t i) { return file.Line(i); });
      auto found = byName.find(file.DocName);
      const bool onServer = found != byName.end() && found->second->HasLines;
      ShownLines server = shownLines(onServer ? found->second->Content.size() : 0, [&](size_t i) -> std::string_view {
        return found->second->Content[i];
      });
      std::optional<std::string> diff = compare::BoundedDiff(printer.ForOut("server/" + file.DocName),
                                                    printer.ForOut("local/" + file.RelPath), server.Lines,
                                                    local.Lines, config.DiffColour);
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
    if (done.Value) return Fail("cannot read the server's copies for -diff", *done.Value);
  if (CancelRequested()) return {};
  std::string lines;
  for (const std::string& name : deletions)
    fmt::format_to(std::back_inserter(lines), "Only on the server, to be deleted: {}\n", printer.ForOut(name));
  printer.Out(lines, ui::OutKind::Essential);
  return {};
}

}  // namespace docferry::pipeline
