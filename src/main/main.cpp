// The desktop program.

#include <chrono>

#include "main/program_core.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  // Taken before the core is built, so the measured start covers that work.
  auto start = std::chrono::steady_clock::now();
  return talvenor::shell::run_app(start, argc, argv, talvenor::program::make_program_core());
}
