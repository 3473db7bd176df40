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
#include <optional>
#include <string>

#include "net/dns_resolver.hpp"
#include "shell/hooks.hpp"

namespace talvenor::program {

// Where the program finds the outside world. The released program uses the defaults; the GUI
// tests name their own local service and DNS server.
struct ProgramSettings {
  // In place of the built-in default service.
  std::optional<std::string> default_service;
  net::DnsSettings dns;
};

std::unique_ptr<shell::CoreHooks> make_program_core(ProgramSettings settings = {});

}  // namespace talvenor::program
