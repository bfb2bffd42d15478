// -target: one command for a fleet. Checks the request (a docferry.toml, no server options on
// the command line, known targets), then deploys to every selected target in the file's order
// as a rollout: after a target fails the rest are not started, unless -keep-going. Ends with a
// table of every target's outcome, with a short reason for each one that did not succeed.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"
#include "ui/printer.h"

namespace docferry::app {

// The exit status: 0 every target succeeded; 2 some did and some did not, some uploads failed,
// or the request was refused; 1 none succeeded; 130/143 a signal stopped the rollout. With -plan
// -detailed-exitcode: 0 no target's plan would change anything, 2 some would, 1 a target failed.
int RunTargets(CommandLine& line, const std::vector<std::string>& args, const EnvironmentLookup& environment,
               ui::Printer& printer);

}  // namespace docferry::app
