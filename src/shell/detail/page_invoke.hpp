#pragma once
// One invoke of the page, {cmd, payload}, read from the script message and handed to the
// commands, or refused with the shell's own texts ("invalid invoke: …", "command {cmd} not
// found"). Apart from the window so that tests can hand it values of a bare JavaScript context.
//
// An invoke with `discard: true` is one whose answer the page does not read: once it succeeds it
// answers null, so a large answer (the whole sidebar, for an activation) is not copied into the
// page and parsed there for nothing. A failure still comes back whole.
//
// Thread rules: on the thread that owns the message's JavaScript context (the main thread).

#include "bridge/ports.hpp"
#include "shell/hooks.hpp"

typedef struct _JSCValue JSCValue;

namespace talvenor::shell::detail {

// Answers `reply` unless the commands took the invoke (they answer it then).
void invoke_from_page(JSCValue* msg, CommandHandler& commands, bridge::Resolver& reply);

}  // namespace talvenor::shell::detail
