/*
 * Builds the body of a guest acceptance, posts it and installs the session that comes back. The
 * linked sync lock is taken before the client and identity are read and given up once
 * adopt_guest_session is done; the sync of linked guests and the wait for the entry channel follow
 * without it.
 */
#include "features/guests/accept.hpp"

#include <utility>

#include "engine/rest.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/linked_sync.hpp"
#include "features/guests/signin.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::guests {

using codec::JsonValue;
using state::CoreError;

boost::asio::awaitable<state::Result<std::string>> run_guest_accept(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, JsonValue request) {
  if (request.kind() != JsonValue::Kind::Object)
    co_return std::unexpected(CoreError::invalid("invalid guest request"));
  // A missing or null `request` leaves this empty object, while any other kind that is not an
  // object is refused.
  JsonValue body = JsonValue::object({});
  if (const JsonValue* given = request.find("request"); given && !given->is_null()) {
    if (given->kind() != JsonValue::Kind::Object)
      co_return std::unexpected(CoreError::invalid("invalid guest request"));
    body = *given;
  }
  auto held = co_await core->guest_state().sync_lock.lock();
  auto client = manager::account_rest_client(*core, account);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto installation = installation_identity(*core);
  if (!installation) co_return std::unexpected(std::move(installation).error());
  // These three fields are set after the caller's object is copied, so values the caller sent
  // under the same names do not reach the service.
  body.set("installation_id", JsonValue(common::to_string(*installation)));
  body.set("device", guest_device_value(device_info_for_guest(*core)));
  body.set("identity_token", JsonValue());
  auto guest = manager::account_is_guest(*core, account);
  if (!guest) co_return std::unexpected(std::move(guest).error());
  // A managed guest keeps the null token. For a company account, failing to get a token ends the
  // call before anything is posted.
  if (!*guest) {
    auto tokens = core->account_runtime_handle(account);
    if (!tokens) co_return std::unexpected(std::move(tokens).error());
    auto token = co_await (*tokens)->valid_access_token();
    if (!token) co_return std::unexpected(std::move(token).error());
    body.set("identity_token", JsonValue(std::move(*token)));
  }
  auto answer = co_await engine::send_with_retry(*client, "POST", "/guests/accept", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto adopted = co_await adopt_guest_session(core, std::move(*answer), client->service);
  // Released before the result is tested, so neither outcome carries the lock into the steps
  // below.
  held.release();
  if (!adopted) co_return std::unexpected(std::move(adopted).error());
  if (auto synced = co_await sync_linked_guests(core, adopted->account, true); !synced)
    co_return std::unexpected(std::move(synced).error());
  co_return co_await await_guest_channel(core, adopted->account, adopted->entry_project);
}

}  // namespace talvenor::features::guests
