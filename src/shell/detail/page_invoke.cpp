#include "shell/detail/page_invoke.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <jsc/jsc.h>

#include "codec/json_writer.hpp"

namespace talvenor::shell::detail {
namespace {

using codec::json_string;

// The whole text of a string value: a NUL inside it stays, where a C string would end.
std::string string_bytes(JSCValue* v) {
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace

void invoke_from_page(JSCValue* msg, CommandHandler& commands, bridge::Resolver& reply) {
  if (!jsc_value_is_object(msg))
    return reply.reject(json_string("invalid invoke: expected {cmd, payload}"));
  JSCValue* cmd_value = jsc_value_object_get_property(msg, "cmd");
  std::string cmd;
  if (jsc_value_is_string(cmd_value)) cmd = string_bytes(cmd_value);
  g_object_unref(cmd_value);
  if (cmd.empty()) return reply.reject(json_string("invalid invoke: expected {cmd, payload}"));

  // The named arguments go on as the page's JSON text; only their outer form is checked here.
  std::string payload = "{}";
  JSCValue* p = jsc_value_object_get_property(msg, "payload");
  if (!jsc_value_is_undefined(p) && !jsc_value_is_null(p)) {
    char* json =
        jsc_value_is_object(p) && !jsc_value_is_array(p) ? jsc_value_to_json(p, 0) : nullptr;
    payload = json && json[0] == '{' ? json : "";
    g_free(json);
  }
  g_object_unref(p);
  if (payload.empty())
    return reply.reject(json_string(
        fmt::format("invalid args for command `{}`: the payload is not a JSON object", cmd)));

  JSCValue* discard_value = jsc_value_object_get_property(msg, "discard");
  const bool discard = jsc_value_is_boolean(discard_value) && jsc_value_to_boolean(discard_value);
  g_object_unref(discard_value);
  std::optional<bridge::Resolver> quiet;
  if (discard) {
    quiet.emplace([outer = std::make_shared<bridge::Resolver>(std::move(reply))](
                      bool ok, std::string json) {
      if (ok) {
        outer->resolve("null");
      } else {
        outer->reject(std::move(json));
      }
    });
  }
  bridge::Resolver& answer = quiet ? *quiet : reply;

  // No command has a NUL in its name: such a name is unknown, whatever it starts with.
  if (cmd.find('\0') == std::string::npos && commands.handle(cmd, payload, answer)) return;
  answer.reject(json_string(fmt::format("command {} not found", cmd)));
}

}  // namespace talvenor::shell::detail
