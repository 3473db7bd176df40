#pragma once
// The one invoke handler: the 98 command names, each run inline on the delivering thread or as a
// detached task of the asynchronous runtime, each matched invoke answered exactly once.
//
//   bridge::Bridge b{&core_slot, &shell_port, io.get_executor()};
//   if (!bridge::dispatch(b, cmd, payload_json, resolver)) { /* not ours: resolver untouched */ }
//
// `payload` is the JSON text of the invoke's named arguments ({"args": {...}} for a core
// command). Inline commands answer before dispatch returns; a spawned one takes the resolver
// with it. Thread rules: dispatch is called on the thread that delivers invokes (the main
// thread), one invoke at a time.

#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/core.hpp"
#include "bridge/ports.hpp"

namespace talvenor::bridge {

struct Bridge {
  const CoreSlot* core = nullptr;  // the managed state "core"
  ShellPort* shell = nullptr;      // the managed state "shell" and the application handle
  boost::asio::any_io_executor executor;
};

// True when name is a command (the resolver is then answered, now or by its task); false leaves
// the resolver unanswered for the shell to deal with.
bool dispatch(const Bridge& b, std::string_view name, std::string_view payload, Resolver& resolver);

struct CommandInfo {
  std::string_view name;
  bool spawned = false;
};
// Every command, in the order of the command table.
std::span<const CommandInfo> command_table();

// The UTC offset in minutes the core keeps: ±14 hours at most.
std::int32_t clamp_utc_offset(std::int32_t minutes);

}  // namespace talvenor::bridge
