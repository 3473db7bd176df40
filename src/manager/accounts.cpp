/*
 * Brings signed-in accounts into the running core, replaces an account's runtime when a new
 * session arrives, and tells the runtimes which of them are active. An install writes the profile
 * to the store before the runtime starts, because the runtime's first state is read from there. A
 * restart checks the user, stops the old runtime, writes the secrets, and then opens the account
 * again from what it stored. Both end by saving the list, ranking the accounts and sending the
 * page a new view.
 */
#include "manager/accounts.hpp"

#include <algorithm>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/commands.hpp"
#include "manager/active_channel.hpp"
#include "state/store_error.hpp"
#include "store/error.hpp"

namespace talvenor::manager {
namespace {

state::Result<std::shared_ptr<store::Store>> open_store_for(const ClientCore& core,
                                                            const state::AccountRecord& record) {
  // A managed guest's store lives in memory and ends with its last reference; another account's is
  // a file chosen by the record's id.
  auto opened =
      record.managed_guest
          ? store::open_store_memory()
          : store::open_store_file(store::account_store_path(core.config().data_dir, record.id));
  if (!opened) return std::unexpected(state::core_error_of(opened.error()));
  return std::make_shared<store::SqliteStore>(std::move(*opened));
}

void emit_accounts_changed(const ClientCore& core) {
  core.emit(views::CoreEvent{views::event::AccountsChanged{core.build_accounts_view()}});
}

// Runs on the core's executor, where restart_account spawns it. The parameters are values because
// the coroutine uses them after its waits, when a caller's own objects could be gone.
asio::awaitable<state::Result<void>> restart_here(std::shared_ptr<ClientCore> core,
                                                  common::Uuid account_id,
                                                  std::string display_name,
                                                  state::SessionCreated session,
                                                  std::optional<account::TokenSet> tokens) {
  auto same = check_same_user(*core, account_id, session.company.id, session.user_id);
  if (!same) co_return std::unexpected(same.error());
  // Checked before the old runtime stops: a refused restart leaves the account as it runs.
  if (!tokens && !same->record.managed_guest && !core->session_expired(account_id))
    co_return std::unexpected(state::CoreError::runtime_stopped());
  // This handle is a copy made under the list lock; the entry keeps its own until it is taken out.
  // Waiting for the end here means the old runtime has finished before the account's store is
  // opened a second time.
  if (same->runtime) {
    auto stopping = stop_runtime(std::move(*same->runtime));
    co_await std::move(stopping);
    same->runtime.reset();
  }
  // Must be stored before open_account: start_runtime reads the session from the secret store, and
  // would list the account as signed out if it found none.
  if (auto r = core->secrets().set(session_key(account_id), session.session); !r)
    co_return std::unexpected(state::CoreError::from_account(r.error()));
  // Kept under the issuer and the subject, not the account's id. A token set without a refresh
  // token leaves the stored one as it is.
  if (tokens && tokens->refresh_token) {
    const std::string key =
        net::refresh_token_key(same->record.environment.issuer.url, same->record.sub);
    if (auto r = core->secrets().set(key, *tokens->refresh_token); !r)
      co_return std::unexpected(state::CoreError::from_account(r.error()));
  }
  // From here on `same` serves only for its active channel; the key above had to be built from its
  // record first.
  state::AccountRecord record = std::move(same->record);
  record.device_id = session.device_id;
  record.user_id = session.user_id;
  record.display_name = std::move(display_name);
  record.company_name = session.company.name;
  record.last_used = core->now();

  // The old entry leaves the list before the new one is appended, so the id is not listed twice.
  // It is held in `taken` so that a failed open can put it back at its old index.
  auto taken = core->take_entry(account_id);
  if (!taken) co_return std::unexpected(state::CoreError::unknown_account());
  const std::size_t index = taken->second;
  if (auto r = open_account(*core, std::move(record), core->config().auto_activate); !r) {
    core->insert_entry(std::move(taken->first), index);
    co_return std::unexpected(r.error());
  }
  // start_runtime appends at the end, so the new entry is moved back to where the account stood.
  core->move_last_entry_to(index);
  taken.reset();

  auto guest = account_is_guest(*core, account_id);
  if (!guest) co_return std::unexpected(guest.error());
  // Managed guests skip this step; for the others a failed send ends the restart with that error.
  if (!*guest) {
    // The new runtime's state starts from the store, which keeps no bot lists: the open
    // channel's are fetched again, as when the user opens it.
    auto activated = co_await set_active_channel(core, account_id, same->active_channel);
    if (!activated) co_return std::unexpected(activated.error());
  }
  if (auto r = core->save_accounts(); !r) co_return std::unexpected(r.error());
  update_active_runtimes(*core);
  emit_accounts_changed(*core);
  co_return state::Result<void>{};
}

}  // namespace

std::string session_key(const common::Uuid& account_id) {
  return std::string(kSessionKeyPrefix) + common::to_string(account_id);
}

state::Result<void> install_account(ClientCore& core, state::AccountRecord record,
                                    std::optional<model::Me> me) {
  auto db = open_store_for(core, record);
  if (!db) return std::unexpected(db.error());
  auto meta = (*db)->load_account_meta();
  if (!meta) return std::unexpected(state::core_error_of(meta.error()));
  // Copied, since the user is read from it again below. An unknown profile also replaces a stored
  // one with none.
  meta->me = me;
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_account_meta(std::move(*meta)));
  if (me) {
    std::vector<model::User> users{me->user};
    writes.emplace_back(store::PutUsers{std::move(users)});
  }
  if (auto w = (*db)->apply_writes(std::move(writes)); !w)
    return std::unexpected(state::core_error_of(w.error()));
  // Copied out because the record is moved into start_runtime on the next line.
  const common::Uuid id = record.id;
  // start_runtime appends the entry after its last step that can fail, so an error here leaves the
  // account list as it was.
  if (auto r = start_runtime(core, std::move(record), core.config().auto_activate, std::move(*db));
      !r)
    return r;
  // Comes after the start because the file is written from the account list, which has to contain
  // the new entry by now.
  if (auto r = core.save_accounts(); !r) return r;
  (void)core.set_current_account_if_none(id);
  update_active_runtimes(core);
  emit_accounts_changed(core);
  return {};
}

// Copies everything out while visit_entry holds the list lock, as the entry may move or vanish
// once it is released. The state's own lock is taken inside the list lock, the same order as in
// ClientCore.
state::Result<SameUser> check_same_user(const ClientCore& core, const common::Uuid& account_id,
                                        const common::Uuid& company_id,
                                        const common::Uuid& user_id) {
  std::optional<SameUser> out;
  state::Result<void> refused;
  bool found = core.visit_entry(account_id, [&](const AccountEntry& e) {
    if (e.record.company_id != company_id || e.record.user_id != user_id) {
      refused = std::unexpected(state::CoreError::invalid("another account"));
      return;
    }
    SameUser same{e.record, e.runtime, std::nullopt};
    std::shared_lock lock(e.runtime_state->lock);
    same.active_channel = e.runtime_state->value.active_channel;
    out.emplace(std::move(same));
  });
  if (!found) return std::unexpected(state::CoreError::unknown_account());
  if (!refused) return std::unexpected(refused.error());
  // Filled by now: the entry was found and the visit did not refuse it.
  return std::move(*out);
}

asio::awaitable<state::Result<void>> restart_account(std::shared_ptr<ClientCore> core,
                                                     common::Uuid account_id,
                                                     std::string display_name,
                                                     state::SessionCreated session,
                                                     std::optional<account::TokenSet> tokens) {
  // Read before the core is moved into the task, which then holds the reference that keeps the io
  // context alive.
  auto ex = core->executor();
  auto task = restart_here(std::move(core), account_id, std::move(display_name),
                           std::move(session), std::move(tokens));
  co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

void update_active_runtimes(ClientCore& core) {
  if (!core.config().auto_activate) return;
  // Senders are copied under the list lock and used later, so the posted work needs neither the
  // lock nor the entries.
  std::vector<std::pair<engine::CommandSender, bool>> sends;
  core.with_list([&](std::span<AccountEntry> entries) {
    std::vector<std::optional<common::Timestamp>> last_used;
    last_used.reserve(entries.size());
    for (const AccountEntry& e : entries) last_used.push_back(e.record.last_used);
    const std::vector<std::size_t> order = rank_for_activity(last_used);
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
      AccountEntry& e = entries[order[rank]];
      // Rank 0 is the first to stay active: with 22 accounts and a limit of 20, ranks 0 to 19 are
      // active, 20 and 21 are not. Entries without a runtime are ranked too, but get no command.
      e.active = rank < kMaxActiveAccounts;
      if (e.runtime) sends.emplace_back(e.runtime->commands, e.active);
    }
  });
  // A runtime's queue is used on the io thread only.
  asio::post(core.executor(), [sends = std::move(sends)]() mutable {
    for (auto& [sender, active] : sends)
      (void)engine::try_send_command(sender, engine::cmd::SetActive{active});
  });
}

state::Result<bool> account_is_guest(const ClientCore& core, const common::Uuid& account_id) {
  auto record = core.find_active_account(account_id);
  if (!record) return std::unexpected(record.error());
  return record->managed_guest;
}

state::Result<engine::ApiClient> account_rest_client(const ClientCore& core,
                                                     const common::Uuid& account_id) {
  auto record = core.find_active_account(account_id);
  if (!record) return std::unexpected(record.error());
  auto token = core.secrets().get(session_key(account_id));
  if (!token) return std::unexpected(state::CoreError::from_account(token.error()));
  // Two cases are told apart: the outer result fails when the secret store does, the inner
  // optional is empty when no session is stored.
  if (!*token) return std::unexpected(state::CoreError::sign_in_required());
  auto service = state::talvenor_service_url(*record);
  if (!service) return std::unexpected(service.error());
  return engine::ApiClient{std::move(*service), std::move(**token), core.http_client()};
}

// The handle is a value so that its queue lives in this frame until the wait is over.
asio::awaitable<void> stop_runtime(engine::RuntimeHandle handle) {
  auto stopping = engine::stop_runtime(handle.commands);
  co_await std::move(stopping);
}

}  // namespace talvenor::manager
