/*
 * Turns one server document into an outcome for the tree, writing a file where that is called for.
 * MakePullContext indexes the tree's files by document name; PullOne then screens the document and
 * hands it to the text or the byte path. Both paths look up the tree's file, stop early when its
 * content already matches, otherwise settle a path that a scan names back as the document, and end
 * in keepPlanOrWrite, which holds the only write. Failures travel back as a PulledDocument with a
 * reason.
 */
#include "pull/pull_document.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "atelier/binary_content.h"
#include "kinds/document_kinds.h"
#include "compare/text_diff.h"
#include "compare/unchanged_check.h"
#include "pull/file_form.h"
#include "pull/file_writer.h"
#include "scanner/naming.h"

namespace docferry::pull {
namespace {

PulledDocument notWritten(std::string path, std::string why) {
  return PulledDocument{PullKind::NotWritten, std::move(path), std::move(why), {}};
}

// Only empty lines at the end go: a, empty, b, empty becomes a, empty, b. Without this, the diff
// would show changes where the two sides differ only in trailing empty lines.
std::vector<std::string> withoutTrailingEmpty(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string diffOf(const PullContext& context, const scanner::FileItem* local, const PulledDocument& pulled,
                   const atelier::ServerDocument& item) {
  std::vector<std::string> localText, serverText;
  if (local != nullptr)
    for (size_t i = 0; i < local->LineCount(); ++i) localText.push_back(context.Shown(local->Line(i)));
  for (const std::string& line : item.Content) serverText.push_back(context.Shown(line));
  localText = withoutTrailingEmpty(std::move(localText));
  serverText = withoutTrailingEmpty(std::move(serverText));
  // The views point into localText and serverText, so they are taken after the trimming, and
  // neither vector may change until UnifiedDiff returns.
  std::vector<std::string_view> before(localText.begin(), localText.end());
  std::vector<std::string_view> after(serverText.begin(), serverText.end());
  const std::string beforeLabel = local != nullptr ? "local/" + pulled.Path : "/dev/null";
  return compare::UnifiedDiff(context.Shown(beforeLabel), context.Shown("server/" + item.Name), before, after,
                               context.DiffColour);
}

}  // namespace

// The context holds a pointer to the vector and indexes into it, so the vector must outlive the
// context and keep its order. Root, LocalWork, CaseClashes and the options keep their defaults
// here; Shown starts as a plain copy so that it can be called.
PullContext MakePullContext(const std::vector<scanner::FileItem>& files) {
  PullContext context;
  context.Files = &files;
  for (size_t i = 0; i < files.size(); ++i) context.FilesByName[files[i].DocName].push_back(i);
  context.Layout = LayoutOf(files);
  context.Shown = [](std::string_view text) { return std::string(text); };
  return context;
}

namespace {

// The last steps for a document whose file and bytes are chosen: keep the file when it holds
// local work, stop at the plan, or write it.
PulledDocument keepPlanOrWrite(const PullContext& context, PulledDocument pulled, const std::string& bytes,
                               const std::function<std::string(const PulledDocument&)>& diff) {
  // This comes before the plan check, so -plan reports Kept just as a real pull would.
  if (!context.Overwrite && context.LocalWork.ChangedFiles.contains(pulled.Path)) {
    pulled.Kind = PullKind::Kept;
    pulled.Why = "it holds local work that HEAD does not have (modified, staged or untracked)";
    return pulled;
  }
  // A work tree git cannot read may hold local work in any of its files.
  if (!context.Overwrite && pulled.Kind == PullKind::Updated && !context.LocalWork.UnknownWhy.empty()) {
    // A New file is let through, because newFile found nothing at its path that could be lost.
    pulled.Kind = PullKind::Kept;
    pulled.Why = "local work is unknown: " + context.LocalWork.UnknownWhy;
    return pulled;
  }
  if (context.PlanOnly) {
    if (context.Diff && diff) pulled.Diff = diff(pulled);
    return pulled;
  }
  if (auto written = WriteFileInFolder(context.Root, pulled.Path, bytes, context.NewFileMode); !written)
    return notWritten(pulled.Path, written.error().message());
  return pulled;
}

// The tree's file named as `docName`, or nullptr; `twice` says why it cannot be chosen when two
// files are named so.
const scanner::FileItem* fileInTree(const PullContext& context, std::string_view docName,
                                    std::optional<PulledDocument>& twice) {
  auto inTree = context.FilesByName.find(docName);
  if (inTree == context.FilesByName.end()) return nullptr;
  const std::vector<size_t>& found = inTree->second;
  const scanner::FileItem* local = &(*context.Files)[found.front()];
  // The first file is returned even when there are several, so callers test twice before they use
  // the result. With three files of one name, the message gives the first two.
  if (found.size() > 1) {
    twice = notWritten(local->RelPath, fmt::format("the files {} and {} are both named as this document; keep one "
                                                   "of them and pull again",
                                                   local->RelPath, (*context.Files)[found[1]].RelPath));
  }
  return local;
}

// A new file for the document: where the scan names it back as the document, and nothing is in
// the way yet. NotWritten, saying why, when there is no such place.
PulledDocument newFile(const PullContext& context, std::string_view docName, std::string_view text) {
  auto path = PathForNewDocument(context.Layout, docName, text);
  if (!path) return notWritten("", path.error().message());
  struct stat status {};
  // lstat looks at the link itself, so a symbolic link that leads nowhere also counts as being in
  // the way; stat would fail on it.
  if (lstat((context.Root + "/" + *path).c_str(), &status) == 0) {
    return notWritten(*path, fmt::format("{} already exists, and the scan does not read it as this document; "
                                         "move it away and pull again",
                                         *path));
  }
  return PulledDocument{PullKind::New, std::move(*path), {}, {}};
}

// Why the tree's file would no longer be read as the document with the server's content in it.
std::optional<std::string> renamedBy(const scanner::FileItem& local, const atelier::ServerDocument& item,
                                     std::string_view content) {
  // The name can depend on the text as well as the path, so the file's present path is tried with
  // the content about to go into it.
  const std::string namedBack = scanner::ResolveDocName(local.RelPath, content);
  if (namedBack == item.Name) return std::nullopt;
  return fmt::format("the server's text would make a scan read {} as {}, not as {}; correct the name its text "
                     "declares on the server, or narrow -pull",
                     local.RelPath, namedBack, item.Name);
}

PulledDocument pullText(const PullContext& context, const atelier::ServerDocument& item) {
  PulledDocument pulled;
  FileForm form = NewFileForm(context.Encoding);
  // Checked before the tree lookup, using the form of a new file, so this refusal carries no path
  // even when the tree has the document.
  if (auto problem = DeclaredClassProblem(item.Name, JoinLines(item.Content, form))) return notWritten("", *problem);
  std::optional<PulledDocument> twice;
  const scanner::FileItem* local = fileInTree(context, item.Name, twice);
  if (twice) return *twice;
  if (local != nullptr) {
    pulled.Path = local->RelPath;
    if (compare::SameTextAsServer(*local, item.Content)) {
      pulled.Kind = PullKind::Unchanged;
      return pulled;
    }
    pulled.Kind = PullKind::Updated;
    form = FormOf(*local, context.Encoding);
    // The file keeps its place only while its text still names it as this document.
    if (auto problem = renamedBy(*local, item, JoinLines(item.Content, form))) return notWritten(local->RelPath, *problem);
  } else {
    pulled = newFile(context, item.Name, JoinLines(item.Content, form));
    if (pulled.Kind == PullKind::NotWritten) return pulled;
  }

  // Rendering comes before the plan check, so a text that cannot be rendered in this form is
  // reported under -plan too.
  Result<std::string> bytes = RenderFile(item.Content, form);
  if (!bytes) return notWritten(pulled.Path, bytes.error().message());
  // pulled is moved away in this call, so the diff function takes the chosen document as its
  // argument. Capturing by reference holds because it runs only inside keepPlanOrWrite.
  return keepPlanOrWrite(context, std::move(pulled), *bytes,
                         [&](const PulledDocument& chosen) { return diffOf(context, local, chosen, item); });
}

}  // namespace

// A direct call skips PullOne's tests of status, kind and letter case.
PulledDocument PullBytes(const PullContext& context, const atelier::ServerDocument& item) {
  std::optional<std::string> bytes = atelier::DecodeBinaryPieces(item.Content);
  if (!bytes) return PulledDocument{PullKind::NotRead, "", "the server's answer did not hold its bytes as base64", {}};
  PulledDocument pulled;
  std::optional<PulledDocument> twice;
  const scanner::FileItem* local = fileInTree(context, item.Name, twice);
  if (twice) return *twice;
  if (local != nullptr) {
    pulled.Path = local->RelPath;
    if (local->RawBytes == *bytes) {
      pulled.Kind = PullKind::Unchanged;
      return pulled;
    }
    pulled.Kind = PullKind::Updated;
    if (auto problem = renamedBy(*local, item, *bytes)) return notWritten(local->RelPath, *problem);
  } else {
    pulled = newFile(context, item.Name, *bytes);
    if (pulled.Kind == PullKind::NotWritten) return pulled;
  }
  // Bytes have no lines to show a difference of.
  return keepPlanOrWrite(context, std::move(pulled), *bytes, nullptr);
}

PulledDocument PullOne(const PullContext& context, const atelier::ServerDocument& item) {
  if (!item.Status.empty()) return PulledDocument{PullKind::NotRead, "", item.Status, {}};
  const kinds::DocumentKind* kind = kinds::KindOfDocName(item.Name);
  const bool binary = item.Enc.value_or(false);
  // A kind the program does not know is refused as well; a missing Enc flag has already counted as
  // text.
  if (binary && (kind == nullptr || kind->Form == kinds::ContentForm::TextLines))
    return notWritten("", "the server holds it as binary data, not as source lines, so it has no place in a source folder");
  if (!item.Understood || !item.HasLines)
    return PulledDocument{PullKind::NotRead, "", "the server's answer did not hold its text as lines", {}};

  // Tested before the content is compared, so a clashing document is refused even if the tree's
  // file already matches it. Demo.Item.cls and demo.item.cls are such a pair.
  if (auto clash = context.CaseClashes.find(item.Name); clash != context.CaseClashes.end()) {
    const CaseClash& with = clash->second;
    return notWritten("", fmt::format("its name differs from {} {} only in letter case, so a checkout that ignores "
                                      "case would hold both in one file; rename {} on the server or narrow -pull",
                                      with.InTree ? "the tree's document" : "the pulled document", with.Other,
                                      with.InTree ? "it" : "one of them"));
  }
  return binary ? PullBytes(context, item) : pullText(context, item);
}

}  // namespace docferry::pull
