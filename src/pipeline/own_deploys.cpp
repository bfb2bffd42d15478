#include "pipeline/own_deploys.h"

#include <fmt/format.h>

#include <mutex>

#include "net/url.h"
#include "util/beside.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

// The server as the record names it: its origin and Atelier path, without any user name or
// password the URL holds.
std::string endpointOf(const PipelineConfig& config) {
  const std::string_view url = config.AtelierClient->BaseURL;
  std::optional<net::Origin> origin = net::ParseOrigin(url);
  if (!origin) return net::Redacted(url);
  const size_t authority = url.find("://") + 3;
  const size_t path = url.find('/', authority);
  return fmt::format("{}://{}:{}{}", origin->Scheme, origin->Host, origin->Port,
                     path == std::string_view::npos ? "" : url.substr(path));
}

// Where the record is; nothing (said under -v when git cannot open the repository) when the folder
// is in no work tree.
std::optional<std::string> recordPath(const PipelineConfig& config, ui::Printer& printer) {
  Result<std::optional<std::string>> path = history::DeployRecordPath(config.Directory);
  if (!path && config.Verbose) {
    printer.Err(fmt::format("ℹ️  This work tree's deploys are not remembered: {}\n",
                            printer.ForErr(path.error().message())));
  }
  return path ? *path : std::nullopt;
}

}  // namespace

OwnDeploys OwnDeploys::Read(const PipelineConfig& config, ui::Printer& printer) {
  OwnDeploys own;
  std::optional<std::string> path = recordPath(config, printer);
  if (!path) return own;
  std::string problem;
  own.record_ = history::DeployRecord::Read(*path, problem);
  own.endpoint_ = endpointOf(config);
  own.namespace_ = config.Namespace;
  if (!problem.empty() && config.Verbose) {
    const bool missing = problem == "does not exist";
    printer.Err(fmt::format("ℹ️  No deploys of this work tree are remembered: {} {}{}.\n", printer.ForErr(*path),
                            problem, missing ? "" : "; the next deploy writes it anew"));
  }
  return own;
}

bool OwnDeploys::Deployed(const std::string& docName, const std::vector<std::string>& serverLines) const {
  return record_ && record_->Deployed(endpoint_, namespace_, docName, serverLines);
}

std::optional<DeployMemory> DeployMemory::Open(const PipelineConfig& config,
                                               const std::vector<scanner::FileItem>& files,
                                               std::vector<size_t> toUpload) {
  if (config.Source() != SourceKind::Folder) return std::nullopt;
  DeployMemory memory;
  memory.endpoint_ = endpointOf(config);
  memory.namespace_ = config.Namespace;
  // Opening the repository costs more than the first uploads take, and the ids of large texts
  // as much as their uploads: both are done while the workers wait on the network.
  memory.reading_ = StartBeside<Snapshot>([folder = config.Directory, endpoint = memory.endpoint_,
                                           ns = memory.namespace_, &files, toUpload = std::move(toUpload)] {
    Result<std::optional<std::string>> path = history::DeployRecordPath(folder);
    if (!path || !*path) return Snapshot{};
    Snapshot snapshot = read(**path, endpoint, ns);
    snapshot.TextIds.resize(files.size());
    for (const size_t i : toUpload) {
      if (CancelRequested()) break;
      if (files[i].Form == kinds::ContentForm::TextLines) snapshot.TextIds[i] = history::UploadedTextId(files[i]);
    }
    return snapshot;
  });
  return memory;
}

DeployMemory::Snapshot DeployMemory::read(const std::string& path, const std::string& endpoint,
                                          const std::string& ns) {
  // Stamped before reading: a file replaced meanwhile then looks changed and is read again.
  Snapshot snapshot;
  snapshot.Path = path;
  snapshot.Stamp = history::StampOf(path);
  std::string problem;  // a record that cannot be read is written anew
  snapshot.Record = history::DeployRecord::ReadFor(path, endpoint, ns, problem);
  return snapshot;
}

void DeployMemory::Remember(const PipelineConfig& config, const PipelineResult& result, ui::Printer& printer) {
  // The targets of a fleet deploy the same work tree side by side: each adds to the record the
  // others wrote, rather than writing over it. One that wrote after this run read it has its
  // record read again.
  static std::mutex writing;
  std::lock_guard<std::mutex> writer(writing);
  Snapshot snapshot = reading_.get();
  if (!snapshot.Path) return;  // the folder is in no git work tree
  const std::string path = *snapshot.Path;
  if (history::StampOf(path) != snapshot.Stamp) {
    Snapshot again = read(path, endpoint_, namespace_);
    snapshot.Record = std::move(again.Record);
  }
  const std::vector<std::string>& textIds = snapshot.TextIds;
  history::DeployRecord& record = snapshot.Record;
  const std::vector<scanner::FileItem>& files = result.ScannedFiles;
  size_t remembered = 0;
  for (size_t i = 0; i < result.Documents.size(); ++i) {
    if (result.Documents[i].Outcome != DocumentOutcome::Uploaded) continue;
    if (files[i].Form != kinds::ContentForm::TextLines) continue;  // drift is told for text only
    const bool known = i < textIds.size() && !textIds[i].empty();
    record.Remember(endpoint_, namespace_, files[i].DocName,
                    known ? textIds[i] : history::UploadedTextId(files[i]));
    ++remembered;
  }
  if (remembered == 0) return;
  if (Result<void> written = record.Write(path); !written && config.Verbose) {
    printer.Err(fmt::format("ℹ️  This deploy is not remembered: {}; a later plan may take its uploads for drift.\n",
                            printer.ForErr(written.error().message())));
  }
}

}  // namespace docferry::pipeline
