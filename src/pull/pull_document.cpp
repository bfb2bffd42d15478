#include "pull/pull_document.h"

#include <sys/stat.h>

#include <fmt/format.h>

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

std::vector<std::string> withoutTrailingEmpty(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string diffOf(const PullContext& context, const scanner::FileItem* local, const PulledDocument& pulled,
                   const atelier::ServerDocument& item) {
  std::vector<std::string> localText, serverText;
  if (local != nullptr)
    for (size_t i = 0; i < local->LineCount(); ++i) localText.push_back(context.shown(local->Line(i)));
  for (const std::string& line : item.Content) serverText.push_back(context.shown(line));
  localText = withoutTrailingEmpty(std::move(localText));
  serverText = withoutTrailingEmpty(std::move(serverText));
  std::vector<std::string_view> before(localText.begin(), localText.end());
  std::vector<std::string_view> after(serverText.begin(), serverText.end());
  const std::string beforeLabel = local != nullptr ? "local/" + pulled.path : "/dev/null";
  return compare::UnifiedDiff(context.shown(beforeLabel), context.shown("server/" + item.Name), before, after,
                               context.diffColour);
}

}  // namespace

PullContext MakePullContext(const std::vector<scanner::FileItem>& files) {
  PullContext context;
  context.files = &files;
  for (size_t i = 0; i < files.size(); ++i) context.filesByName[files[i].DocName].push_back(i);
  context.layout = LayoutOf(files);
  context.shown = [](std::string_view text) { return std::string(text); };
  return context;
}

PulledDocument PullOne(const PullContext& context, const atelier::ServerDocument& item) {
  if (!item.Status.empty()) return PulledDocument{PullKind::NotRead, "", item.Status, {}};
  if (item.Enc.value_or(false))
    return notWritten("", "the server holds it as binary data, not as source lines, so it has no place in a source folder");
  if (!item.Understood || !item.HasLines)
    return PulledDocument{PullKind::NotRead, "", "the server's answer did not hold its text as lines", {}};

  if (auto clash = context.caseClashes.find(item.Name); clash != context.caseClashes.end()) {
    const CaseClash& with = clash->second;
    return notWritten("", fmt::format("its name differs from {} {} only in letter case, so a checkout that ignores "
                                      "case would hold both in one file; rename {} on the server or narrow -pull",
                                      with.inTree ? "the tree's document" : "the pulled document", with.other,
                                      with.inTree ? "it" : "one of them"));
  }

  PulledDocument pulled;
  FileForm form = NewFileForm(context.encoding);
  if (auto problem = DeclaredClassProblem(item.Name, JoinLines(item.Content, form))) return notWritten("", *problem);
  const scanner::FileItem* local = nullptr;
  auto inTree = context.filesByName.find(item.Name);
  if (inTree != context.filesByName.end()) {
    const std::vector<size_t>& found = inTree->second;
    local = &(*context.files)[found.front()];
    if (found.size() > 1) {
      return notWritten(local->RelPath, fmt::format("the files {} and {} are both named as this document; keep one "
                                                    "of them and pull again",
                                                    local->RelPath, (*context.files)[found[1]].RelPath));
    }
    pulled.path = local->RelPath;
    if (compare::SameTextAsServer(*local, item.Content)) {
      pulled.kind = PullKind::Unchanged;
      return pulled;
    }
    pulled.kind = PullKind::Updated;
    form = FormOf(*local, context.encoding);
    // The file keeps its place only while its text still names it as this document.
    const std::string namedBack = scanner::ResolveDocName(local->RelPath, JoinLines(item.Content, form));
    if (namedBack != item.Name) {
      return notWritten(local->RelPath, fmt::format("the server's text would make a scan read {} as {}, not as {}; "
                                                    "correct the name its text declares on the server, or narrow -pull",
                                                    local->RelPath, namedBack, item.Name));
    }
  } else {
    auto path = PathForNewDocument(context.layout, item.Name, JoinLines(item.Content, form));
    if (!path) return notWritten("", path.error().message());
    pulled.path = std::move(*path);
    pulled.kind = PullKind::New;
    struct stat status {};
    if (lstat((context.root + "/" + pulled.path).c_str(), &status) == 0) {
      return notWritten(pulled.path, fmt::format("{} already exists, and the scan does not read it as this document; "
                                                 "move it away and pull again",
                                                 pulled.path));
    }
  }

  Result<std::string> bytes = RenderFile(item.Content, form);
  if (!bytes) return notWritten(pulled.path, bytes.error().message());
  if (!context.overwrite && context.localWork.changedFiles.contains(pulled.path)) {
    pulled.kind = PullKind::Kept;
    pulled.why = "it holds local work that HEAD does not have (modified, staged or untracked)";
    return pulled;
  }
  // A work tree git cannot read may hold local work in any of its files.
  if (!context.overwrite && pulled.kind == PullKind::Updated && !context.localWork.unknownWhy.empty()) {
    pulled.kind = PullKind::Kept;
    pulled.why = "local work is unknown: " + context.localWork.unknownWhy;
    return pulled;
  }
  if (context.planOnly) {
    if (context.diff) pulled.diff = diffOf(context, local, pulled, item);
    return pulled;
  }
  if (auto written = WriteFileInFolder(context.root, pulled.path, *bytes, context.newFileMode); !written)
    return notWritten(pulled.path, written.error().message());
  return pulled;
}

}  // namespace docferry::pull
