/*
 * Saves, unsaves and pins a message by sending a request to the service. Saving and unsaving have
 * a second step: once the request has succeeded, set_saved passes the same change to the account's
 * runtime through its command queue. Pinning ends with the request.
 */
#include <fmt/format.h>

#include "codec/json_writer.hpp"
#include "engine/rest.hpp"
#include "features/messages/commands.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::messages {
namespace {

// Saving and unsaving share this path and differ in the method, so a save can be undone by channel
// and sequence number alone.
std::string saved_path(const common::Uuid& channel, std::uint64_t seq) {
  return fmt::format("/saved/{}/{}", common::to_string(channel), seq);
}

// After the service accepted: the runtime's saved list follows. Its failure is still reported,
// although the service keeps the change (a retry of the request is harmless).
Task<void> set_saved(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                     common::Uuid channel, std::uint64_t seq, engine::SaveChange change) {
  // Looked up after the request rather than before it, so an account removed in the meantime is
  // reported here as an error.
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // Named first: GCC 12 frees some temporaries of a co_await expression too early.
  engine::EngineCommand command = engine::cmd::SetSaved{change, channel, seq};
  co_return co_await engine::send_command(handle->commands, std::move(command));
}

}  // namespace

// A reminder gives an object of the form {"remind_at":"…"}, with the time written as a quoted JSON
// string.
std::string save_body(std::optional<common::Timestamp> remind_at) {
  if (!remind_at) return "{}";
  std::string out = "{\"remind_at\":";
  codec::append_json_string(out, common::to_string(*remind_at));
  out += "}";
  return out;
}

Task<void> core_save(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                     common::Uuid channel, std::uint64_t seq,
                     std::optional<common::Timestamp> remind_at) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  std::string path = saved_path(channel, seq);
  // A save without a reminder still sends a body, the empty object.
  std::optional<std::string> body = save_body(remind_at);
  auto sent =
      co_await engine::send_json_request(*api, net::http::verb::put, std::move(path), std::move(body));
  // If the request fails, the runtime is not told, so its list does not show a save that the
  // service did not confirm.
  if (!sent) co_return sent;
  // Carries the same reminder as the request body, so both sides hold the same time.
  engine::SaveChange change = engine::Save{remind_at};
  co_return co_await set_saved(std::move(core), account, channel, seq, std::move(change));
}

Task<void> core_unsave(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                       common::Uuid channel, std::uint64_t seq) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  std::string path = saved_path(channel, seq);
  auto sent = co_await engine::send_json_request(*api, net::http::verb::delete_, std::move(path));
  // As with saving, a failed request leaves the runtime's entry in place.
  if (!sent) co_return sent;
  engine::SaveChange change = engine::Unsave{};
  co_return co_await set_saved(std::move(core), account, channel, seq, std::move(change));
}

// Setting and removing a pin use the same path, with PUT for true and DELETE for false. The answer
// to the request is the answer of the command.
Task<void> core_pin(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                    common::Uuid channel, std::uint64_t seq, bool pinned) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  // Nothing local changes: the service's pin events reach the runtime.
  std::string path = fmt::format("/channels/{}/pins/{}", common::to_string(channel), seq);
  co_return co_await engine::send_json_request(
      *api, pinned ? net::http::verb::put : net::http::verb::delete_, std::move(path));
}

}  // namespace talvenor::features::messages
