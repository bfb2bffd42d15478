// The drift check, a step of making the plan: a server copy that differs from the local file is
// held against the repository's history. One that some commit held is merely behind; one that no
// commit held was changed on the server, and a deploy would overwrite that change.
#pragma once

#include <optional>
#include <vector>

#include "compare/unchanged_check.h"
#include "pipeline/plan.h"

namespace docferry::pipeline {

// Takes the gathered files and the comparison's judgements (each changed copy with its server
// lines); asks the folder's git repository (found from -dir upwards) or the GitLab project, and
// gives the verdicts in the plan's documents, changing the action of each drifted one. Fails
// when -drift stop cannot get its answers (no repository, the history unreadable); under warn
// such a failure is said on standard error and drift stays unknown.
Result<void> CheckDrift(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                        const std::vector<std::optional<compare::Judgement>>& judged, Plan& plan, ui::Printer& printer);

}  // namespace docferry::pipeline
