// What a run does (its mode) and where its sources come from, each decided in one place from the
// options, so that no stage tells them apart by testing flags again.
#pragma once

#include <string_view>

namespace docferry::pipeline {

// Deploy: upload and compile. DryRun: list the sources, contact no server. Plan: say what a
// deploy would change. Pull: bring the namespace's documents into the folder (with -plan, only
// say what it would write). Watch: a first deploy, then one for every burst of saved changes.
enum class RunMode { Deploy, DryRun, Plan, Pull, Watch };

// The folder (-dir, which wins over GitLab), the GitLab project file by file, or its archive.
enum class SourceKind { None, Folder, GitLabTree, GitLabArchive };

// The one decision of the mode: a pull (even a pull's plan) first, then a watch, a plan, a dry run.
constexpr RunMode ModeOf(bool pull, bool watch, bool plan, bool dryRun) {
  if (pull) return RunMode::Pull;
  if (watch) return RunMode::Watch;
  if (plan) return RunMode::Plan;
  return dryRun ? RunMode::DryRun : RunMode::Deploy;
}

constexpr SourceKind SourceOf(std::string_view directory, std::string_view gitlabProject, bool archive) {
  if (!directory.empty()) return SourceKind::Folder;
  if (gitlabProject.empty()) return SourceKind::None;
  return archive ? SourceKind::GitLabArchive : SourceKind::GitLabTree;
}

}  // namespace docferry::pipeline
