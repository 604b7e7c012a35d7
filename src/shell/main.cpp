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
  return quorvane::run_app(*options);
}
