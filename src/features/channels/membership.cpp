/*
 * Checks a user's settings for a channel, replaces them at the service with a PUT and then queues
 * the same values for the runtime. set_membership runs these steps in that order and stops at the
 * first error, so the runtime is not told of values the service refused.
 */
#include "features/channels/membership.hpp"

#include "codec/json_writer.hpp"
#include "common/validation.hpp"
#include "manager/accounts.hpp"

namespace talvenor::features::channels {

Result<void> check_sidebar_section(const std::optional<std::string>& section) {
  // No section is valid, unlike an empty one, which fails the minimum of 1.
  if (!section) return {};
  auto checked = common::validate_display_text(*section, 1, 50);
  if (!checked) {
    return std::unexpected(state::CoreError::invalid(common::fmt_validation_error(checked.error())));
  }
  return {};
}

std::string write_membership_body(const engine::MembershipSettings& settings) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  model::rest::write_notify_level_entry(w, "notify", settings.notify);
  w.key("muted");
  w.boolean(settings.muted);
  w.key("hidden");
  w.boolean(settings.hidden);
  // A missing section leaves the key out instead of writing null.
  if (settings.section) {
    w.key("sidebar_section");
    w.string(*settings.section);
  }
  w.end_object();
  return out;
}

asio::awaitable<Result<void>> set_membership(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, Uuid channel,
                                             engine::MembershipSettings settings) {
  if (auto ok = check_sidebar_section(settings.section); !ok) co_return ok;
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto sent = co_await engine::send_json_request(
      *api, net::http::verb::put, channel_path(channel) + "/membership",
      write_membership_body(settings));
  if (!sent) co_return sent;
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // The settings are moved only now, as the request body had to be written from them first.
  engine::EngineCommand command(engine::cmd::SetMembership{std::move(settings), channel});
  co_return co_await engine::send_command(handle->commands, std::move(command));
}

}  // namespace talvenor::features::channels
