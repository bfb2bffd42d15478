#include "compare/unchanged_check.h"

#include "atelier/binary_content.h"
#include "atelier/messages.h"
#include "kinds/document_kinds.h"

namespace docferry::compare {
namespace {

// A line as it would be uploaded: bytes that are not UTF-8 travel as U+FFFD, so that is how
// the server holds them.
bool sameLine(std::string_view local, std::string_view server) {
  if (local == server) return true;
  std::optional<std::string> uploaded = atelier::ReplaceInvalidUtf8(local);
  return uploaded && *uploaded == server;
}

template <typename Line>
size_t endWithoutEmptyLines(const std::vector<Line>& lines, size_t end) {
  while (end > 0 && lines[end - 1].Size == 0) --end;
  return end;
}

size_t endWithoutEmptyLines(const std::vector<std::string>& lines) {
  size_t end = lines.size();
  while (end > 0 && lines[end - 1].empty()) --end;
  return end;
}

bool serverMayAddStorage(const scanner::FileItem& local) {
  const kinds::DocumentKind* kind = kinds::KindOfDocName(local.DocName);
  return kind != nullptr && kind->ServerAddsStorage;
}

bool hasStorageMember(const scanner::FileItem& local) {
  for (size_t i = 0; i < local.LineCount(); ++i)
    if (local.Line(i).starts_with("Storage ")) return true;
  return false;
}

Judgement judgeText(const scanner::FileItem& local, const atelier::ServerDocument* server) {
  auto changed = [](std::string why) { return Judgement{false, false, std::move(why)}; };
  if (server == nullptr) return changed("the server's answer has no item for it");
  if (!server->Understood) return changed("the server's item could not be read");
  if (!server->Status.empty()) {
    Judgement judgement = changed("the server reports: " + server->Status);
    judgement.Absent = !server->HasLines && atelier::SaysDocumentMissing(server->Status);
    return judgement;
  }
  if (local.Form == kinds::ContentForm::Bytes) {
    if (server->Enc != true || !server->HasLines) return changed("the server's copy is not base64 pieces");
    if (!atelier::SameBytesAsServer(local.RawBytes, server->Content)) return changed("the bytes differ");
    return Judgement{true, server->Upd != true && kinds::IsCompiled(local.DocName), ""};
  }
  if (server->Enc != false) return changed("the server's copy is not text lines");
  if (!server->HasLines) return changed("the server's copy has no lines");
  if (!SameTextAsServer(local, server->Content)) return changed("the text differs");
  return Judgement{true, server->Upd != true && kinds::IsCompiled(local.DocName), ""};
}

}  // namespace

// The shape a compile leaves: an empty line, "Storage Name", "{", ..., "}", an empty line, then
// the class's closing brace at end - 1 (an older shape, without the empty line after the
// member's brace, is taken too).
std::optional<StorageSpan> TrailingStorageMember(const std::vector<std::string>& lines, size_t end) {
  if (end < 5 || lines[end - 1] != "}") return std::nullopt;
  size_t close = end - 2;  // the member's own closing brace, maybe behind an empty line
  if (lines[close].empty()) --close;
  if (lines[close] != "}") return std::nullopt;
  // The member's lines hold no bare "}" before its own: otherwise it closed earlier and other
  // members follow it.
  size_t header = close;
  do {
    if (header == 0) return std::nullopt;
    --header;
    if (lines[header] == "}") return std::nullopt;
  } while (!lines[header].starts_with("Storage "));
  if (header < 1 || header + 1 >= close || lines[header + 1] != "{" || !lines[header - 1].empty()) return std::nullopt;
  return StorageSpan{header - 1, close + 1};
}

bool SameTextAsServer(const scanner::FileItem& local, const std::vector<std::string>& serverLines) {
  const size_t localEnd = endWithoutEmptyLines(local.Content, local.LineCount());
  size_t serverEnd = endWithoutEmptyLines(serverLines);
  // The server's lines to compare: [0, keep) and then [resume, serverEnd).
  size_t keep = serverEnd, resume = serverEnd;
  if (serverMayAddStorage(local) && !hasStorageMember(local)) {
    if (std::optional<StorageSpan> storage = TrailingStorageMember(serverLines, serverEnd)) {
      keep = storage->Keep;
      resume = storage->Resume;
    }
  }
  if (localEnd != keep + (serverEnd - resume)) return false;
  for (size_t i = 0; i < localEnd; ++i) {
    const std::string& server = i < keep ? serverLines[i] : serverLines[resume + (i - keep)];
    if (!sameLine(local.Line(i), server)) return false;
  }
  return true;
}


Judgement JudgeAgainstServerCopy(const scanner::FileItem& local, const atelier::ServerDocument* server) {
  Judgement judgement = judgeText(local, server);
  if (server != nullptr) {
    judgement.ServerTs = server->Ts;
    judgement.ServerDb = server->Db;
  }
  return judgement;
}

BatchJudge::BatchJudge(std::vector<const scanner::FileItem*> files, bool keepDiffering)
    : files_(std::move(files)), judged_(files_.size()), keepDiffering_(keepDiffering) {
  for (size_t i = 0; i < files_.size(); ++i) byName_.emplace(files_[i]->DocName, i);
}

void BatchJudge::Add(const atelier::ServerDocument& item) {
  auto [first, last] = byName_.equal_range(item.Name);
  if (first == last) return;  // not asked for: nothing to judge
  bool again = !answered_.insert(item.Name).second;
  const bool readable = item.Understood && item.Status.empty() && item.HasLines;
  for (auto it = first; it != last; ++it) {
    std::optional<Judgement>& judged = judged_[it->second];
    judged = again ? Judgement{false, false, "the server's answer has several items for it"}
                   : JudgeAgainstServerCopy(*files_[it->second], &item);
    // A binary file's copy is kept as the server's base64 pieces, for the drift check to decode.
    const bool binary = files_[it->second]->Form == kinds::ContentForm::Bytes;
    const bool kept = readable && (binary ? item.Enc == true : item.Enc == false);
    if (keepDiffering_ && !again && kept && !judged->Unchanged) {
      judged->ServerLines = item.Content;
      judged->KeptServerText = true;
    }
  }
}

void BatchJudge::Restart() {
  answered_.clear();
  for (std::optional<Judgement>& judgement : judged_) judgement.reset();
}

std::vector<Judgement> BatchJudge::Finish() {
  std::vector<Judgement> judgements;
  judgements.reserve(files_.size());
  for (size_t i = 0; i < files_.size(); ++i)
    judgements.push_back(judged_[i] ? std::move(*judged_[i]) : JudgeAgainstServerCopy(*files_[i], nullptr));
  return judgements;
}

std::vector<Judgement> JudgeBatch(const std::vector<const scanner::FileItem*>& files,
                                  const std::vector<atelier::ServerDocument>& items) {
  BatchJudge judge(files);
  for (const atelier::ServerDocument& item : items) judge.Add(item);
  return judge.Finish();
}

}  // namespace docferry::compare
