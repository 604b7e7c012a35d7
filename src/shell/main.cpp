// The desktop application's entry point.
#include <iostream>

#include "shell/desktop_app.h"

int main(int argc, char** argv) {
  auto options = quorvane::parse_command_line(argc, argv);
  if (!options) {
    std::cerr << "quorvane: " << options.error() << '\n' << quorvane::usage_text();
    return 2;
  }
  if (options->show_help) {
    std::cout << quorvane::usage_text();
    return 0;
  }
  const quorvane::AppExit exit = quorvane::run_app(*options);
  // Commands still running use the core: the process ends without tearing it down.
  if (exit.commands_left) quorvane::end_process(exit.status);
  return exit.status;
}
