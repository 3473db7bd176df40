/*
 * Asks a chat service for the guest profiles linked to an account and passes the exchange on to
 * the paged discovery. sync_linked_guests first claims the service by putting its URL into a
 * shared set, then runs up to three attempts while a ServerClaim stands ready to give the URL
 * back. An attempt takes the sync lock, notes the guest generation, builds the request from local
 * accounts and stored secrets, and hands both to run_guest_discovery. The order matters: the
 * generation is read under the lock, and a claim object exists only for a key this call has
 * inserted.
 */
#include "features/guests/linked_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "codec/json_writer.hpp"
#include "engine/doorbell.hpp"
#include "features/guests/discovery.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/profiles.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "model/rest/devices.hpp"

namespace talvenor::features::guests {

namespace asio = boost::asio;
using state::CoreError;

namespace {

// Takes the service's key out of the set and wakes the waiters, however the call ends.
struct ServerClaim {
  // Points into the core's guest state; the coroutine's own shared pointer to the core outlives
  // this object, so the pointer is still good in the destructor.
  manager::GuestCoreState* state;
  std::string key;
  ~ServerClaim() {
    {
      std::lock_guard lock(state->servers_mutex);
      state->servers_in_sync.erase(key);
    }
    // Comes after the erase, so a woken waiter can insert the key, and outside the lock, so it
    // does not wake just to block on the mutex.
    state->servers_changed.notify_all();
  }
};

// Turns a change of the set into a ring, so that one bell can stand for both the change and the
// deadline timer. It runs detached and may ring after its waiter has moved on, hence the shared
// bell.
asio::awaitable<void> ring_on_change(manager::GuestCoreState* state, std::uint64_t seen,
                                     std::shared_ptr<engine::Doorbell> bell) {
  co_await state->servers_changed.wait(seen);
  bell->ring();
}

// Writes the description as text and parses it back, because the request is a value tree and needs
// the device as a node of it.
state::Result<codec::JsonValue> device_value(const manager::ClientCore& core) {
  std::string text;
  codec::JsonWriter w(text);
  model::rest::write_device_info_json(w, device_info_for_guest(core));
  auto value = codec::parse_json_value(text);
  if (!value) return std::unexpected(CoreError::protocol("invalid guest response"));
  return std::move(*value);
}

// One attempt; RuntimeStopped asks for another.
asio::awaitable<state::Result<void>> attempt(std::shared_ptr<manager::ClientCore> core,
                                             common::Uuid account) {
  auto held = co_await core->guest_state().sync_lock.lock();
  // Read once the lock is held, so that changes made by a sync that held it earlier do not count
  // as changes during this attempt.
  const std::uint64_t generation = core->guest_state().generation.load();
  auto client = manager::account_rest_client(*core, account);
  if (!client) co_return std::unexpected(std::move(client).error());

  codec::JsonValue::Array known;
  core->with_list([&](std::span<manager::AccountEntry> list) {
    for (const manager::AccountEntry& e : list) {
      // Accounts past the limit are left out without an error: of 230 matching accounts, the first
      // 200 in list order are sent.
      if (known.size() == kKnownUsersLimit) break;
      if (is_guest_account_on_server(client->service, e.record))
        known.emplace_back(common::to_string(e.record.user_id));
    }
  });
  auto record = core->find_active_account(account);
  if (!record) co_return std::unexpected(CoreError::unknown_account());

  codec::JsonValue request = codec::JsonValue::object({});
  // A guest account proves itself with the secret stored for its device, an ordinary account with
  // a current access token. A guest without a stored secret still sends the request, just without
  // refresh_token.
  if (record->managed_guest) {
    auto secret = core->secrets().get(guest_device_key(record->device_id));
    if (!secret) co_return std::unexpected(CoreError::from_account(secret.error()));
    if (*secret) request.set("refresh_token", codec::JsonValue(std::move(**secret)));
  } else {
    auto tokens = core->account_runtime_handle(account);
    if (!tokens) co_return std::unexpected(std::move(tokens).error());
    auto token = co_await (*tokens)->valid_access_token();
    if (!token) co_return std::unexpected(std::move(token).error());
    request.set("identity_token", codec::JsonValue(std::move(*token)));
  }
  auto installation = installation_identity(*core);
  if (!installation) co_return std::unexpected(std::move(installation).error());
  auto device = device_value(*core);
  if (!device) co_return std::unexpected(std::move(device).error());
  request.set("device", std::move(*device));
  request.set("installation_id", codec::JsonValue(common::to_string(*installation)));
  request.set("known_users", codec::JsonValue(std::move(known)));

  // Copied out first because the call below moves the client away, and the order in which
  // arguments are evaluated is not fixed.
  net::ServiceUrl server = client->service;
  auto exchange = run_guest_discovery(core, std::move(server), std::move(request),
                                      std::move(*client), "/guests/linked", generation);
  co_return co_await std::move(exchange);
}

asio::awaitable<void> sync_and_drop(std::shared_ptr<manager::ClientCore> core,
                                    common::Uuid account) {
  auto syncing = sync_linked_guests(core, account, false);
  (void)co_await std::move(syncing);
}

}  // namespace

state::Result<common::Uuid> installation_identity(manager::ClientCore& core) {
  auto stored = core.secrets().get(kInstallationKey);
  if (!stored) return std::unexpected(CoreError::from_account(stored.error()));
  if (!*stored) {
    // Stored before it is returned, so an id that could not be kept is not handed to anyone.
    const common::Uuid id = common::new_uuid_v7();
    if (auto set = core.secrets().set(kInstallationKey, common::to_string(id)); !set)
      return std::unexpected(CoreError::from_account(set.error()));
    return id;
  }
  auto id = common::parse_uuid(**stored);
  if (!id) return std::unexpected(CoreError::invalid("invalid installation identity"));
  return *id;
}

asio::awaitable<state::Result<void>> sync_linked_guests(std::shared_ptr<manager::ClientCore> core,
                                                        common::Uuid account, bool wait,
                                                        const common::Clock& clock) {
  auto first = manager::account_rest_client(*core, account);
  if (!first) co_return std::unexpected(std::move(first).error());
  manager::GuestCoreState& state = core->guest_state();
  // Accounts on the same service share this text, and so they compete for one place in the set.
  const std::string key = first->service.url;
  const auto deadline = clock.monotonic() + kLinkedSyncWait;
  for (;;) {
    // Must be read before the insert is tried. If the other sync ends between the two steps, the
    // generation has already moved past this value and the wait returns at once instead of missing
    // the wake-up.
    const std::uint64_t seen = state.servers_changed.generation();
    bool inserted = false;
    {
      std::lock_guard lock(state.servers_mutex);
      inserted = state.servers_in_sync.insert(key).second;
    }
    if (inserted) break;
    if (!wait) co_return state::Result<void>{};
    // Checked only after a failed insert, so a key freed at the last moment is still taken. The
    // deadline is set once, so a waiter that wakes and loses the key to another gets no fresh 10
    // s.
    if (clock.monotonic() >= deadline)
      co_return std::unexpected(CoreError::invalid("guest_sync_busy"));
    auto bell = std::make_shared<engine::Doorbell>(core->executor());
    asio::co_spawn(core->executor(), ring_on_change(&state, seen, bell), asio::detached);
    common::TimerHandle timer = clock.call_at(deadline, [bell] { bell->ring(); });
    co_await bell->wait();
  }
  // Created only now: a claim made before the insert succeeded would remove another sync's key on
  // an early return.
  ServerClaim claim{&state, key};
  // Only RuntimeStopped leads to another round. Two stopped attempts and a good third give
  // success, while any other error is returned from the round it occurs in.
  for (int i = 0; i < kLinkedSyncAttempts; ++i) {
    auto trying = attempt(core, account);
    auto tried = co_await std::move(trying);
    if (tried || tried.error().kind != CoreError::Kind::RuntimeStopped) co_return tried;
  }
  co_return std::unexpected(CoreError::runtime_stopped());
}

void spawn_linked_sync(const std::shared_ptr<manager::ClientCore>& core, common::Uuid account) {
  asio::co_spawn(core->executor(), sync_and_drop(core, account), asio::detached);
}

}  // namespace talvenor::features::guests
