// The desktop program.

#include <chrono>

#include "shell/app.hpp"
#include "shell/hooks.hpp"

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  return talvenor::shell::run_app(start, argc, argv, talvenor::shell::make_standalone_core());
}
