#pragma once
// The program's core: the client core started from the shell's configuration, installed as the
// bridge's core, with the bridge's dispatcher as the page's command handler and the bridge's
// event sink feeding the shell's surfaces on the main thread.
//
//   run_app(start, argc, argv, make_program_core());
//
// Thread rules: the shell calls the hooks on the main thread. Spawned commands run on a worker
// thread of the program core; events reach the shell through the main loop.

#include <memory>

#include "shell/hooks.hpp"

namespace talvenor::program {

std::unique_ptr<shell::CoreHooks> make_program_core();

}  // namespace talvenor::program
