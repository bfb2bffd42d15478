// docferry: copies ObjectScript sources from a local folder or a GitLab project into an IRIS
// namespace through the Atelier REST API, and has the server compile them.
#include <cstdlib>
#include <iostream>

#include "app/front_end.h"
#include "ui/printer.h"
#include "util/cancel.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto environment = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  docferry::InstallCancelHandlers();
  int status = docferry::app::RunFrontEnd(args, environment, std::cout, std::cerr,
                                          docferry::ui::Printer::IsSmartTerminal(2),
                                          docferry::ui::TerminalStreams::Detect());
  std::cout.flush();
  return status;
}
