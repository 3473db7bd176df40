/*
 * Walks the service's list of linked guest accounts page by page and makes the local accounts
 * match. run_guest_discovery sends the request, has check_discovery_page judge the answer, and
 * passes it to apply_page before asking for the next. The cursor taken from one page becomes
 * `after_company` of the following request, and a page without one ends the walk. The generation
 * noted by the caller is compared again for each page, so a walk begun on old state stops.
 */
#include "features/guests/discovery.hpp"

#include <algorithm>
#include <set>

#include "common/time.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/profiles.hpp"
#include "manager/client_core.hpp"
#include "manager/removal.hpp"

namespace talvenor::features::guests {

namespace asio = boost::asio;
using state::CoreError;

namespace {

bool listed(const std::vector<common::Uuid>& ids, const common::Uuid& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Applies one page in a fixed order: ended accounts are removed, leases renewed, new sessions
// installed, and then the preferences are saved and the change announced. `server` refers to the
// parameter of run_guest_discovery, which stays alive while it awaits this.
asio::awaitable<state::Result<void>> apply_page(std::shared_ptr<manager::ClientCore> core,
                                                const net::ServiceUrl& server,
                                                model::rest::GuestLinkedAccounts page,
                                                std::uint64_t generation) {
  auto held = co_await core->guest_state().state_lock.lock();
  // Compared after the lock is taken, because the generation may have moved while this waited for
  // it.
  if (core->guest_state().generation.load() != generation)
    co_return std::unexpected(CoreError::runtime_stopped());

  // Ids are collected first and removed after the walk, since remove_account suspends and cannot
  // run inside the with_list callback.
  std::vector<common::Uuid> ended;
  core->with_list([&](std::span<manager::AccountEntry> list) {
    for (const manager::AccountEntry& e : list) {
      if (!is_guest_account_on_server(server, e.record)) continue;
      auto identity = common::parse_uuid(e.record.sub);
      if (identity && listed(page.identity_ids, *identity) &&
          !listed(page.active_users, e.record.user_id))
        ended.push_back(e.record.id);
    }
  });
  for (const common::Uuid& id : ended) {
    auto removed = co_await manager::remove_account(core, id, false);
    if (!removed) co_return std::unexpected(std::move(removed).error());
    core->change_prefs([&](manager::LocalPrefs& p) { p.guest_leases.erase(id); });
  }

  const common::Timestamp now = core->now();
  for (model::rest::GuestProfileLease& lease : page.leases) {
    std::optional<common::Uuid> account;
    core->with_list([&](std::span<manager::AccountEntry> list) {
      for (const manager::AccountEntry& e : list)
        if (e.record.user_id == lease.user_id && is_guest_account_on_server(server, e.record)) {
          account = e.record.id;
          break;
        }
    });
    // A lease for a user with no local account is skipped; new profiles arrive through the
    // sessions below.
    if (!account) continue;
    // A grant without an expiry is live, and one that expires exactly now is not. If the stored
    // lease has channels A, B and C, and the page grants A without expiry and B until now, `live`
    // is {A} and `gone` is {B, C}.
    std::set<common::Uuid> live;
    for (const model::rest::GuestGrantSpec& g : lease.projects)
      if (!g.expires_at || g.expires_at->micros > now.micros) live.insert(g.channel_id);
    std::vector<common::Uuid> gone;
    core->with_prefs([&](const manager::LocalPrefs& p) {
      const auto it = p.guest_leases.find(*account);
      if (it == p.guest_leases.end()) return;
      for (const auto& [channel, expiry] : it->second.projects)
        if (!live.contains(channel)) gone.push_back(channel);
    });
    // A conversation listed beside its project went with it: not revoked or announced again.
    std::set<common::Uuid> went_with_project;
    for (const common::Uuid& channel : gone) {
      if (went_with_project.contains(channel)) continue;
      auto revoked = collect_matching_channel_ids(*core, *account, channel);
      if (!revoked) co_return std::unexpected(std::move(revoked).error());
      went_with_project.insert(revoked->begin(), revoked->end());
      core->emit(views::CoreEvent{views::event::ChannelRemoved{{*account, channel}}});
    }
    // Replaces the stored lease only after the loop above, because `gone` is worked out from the
    // old one.
    manager::GuestLease next{lease.identity_id, lease.access_until, {}};
    for (const model::rest::GuestGrantSpec& g : lease.projects)
      next.projects[g.channel_id] = g.expires_at;
    if (auto kept = store_guest_lease(*core, *account, std::move(next)); !kept)
      co_return std::unexpected(std::move(kept).error());
  }

  for (model::rest::GuestSession& session : page.sessions) {
    // A profile the user signed out of has this marker in the preferences and is not installed
    // again until clear_guest_signed_out erases it.
    const std::string marker = manager::guest_signed_out_marker(server.url, session.created.user_id);
    bool signed_out = false;
    core->with_prefs(
        [&](const manager::LocalPrefs& p) { signed_out = p.guest_signed_out.contains(marker); });
    if (signed_out) continue;
    auto installing = install_guest_profile(core, std::move(session), server);
    auto installed = co_await std::move(installing);
    if (!installed) co_return std::unexpected(std::move(installed).error());
  }

  // If saving fails, the page's changes stay in memory, but AccountsChanged is not sent.
  if (auto saved = core->save_prefs(); !saved) co_return saved;
  core->emit(views::CoreEvent{views::event::AccountsChanged{core->build_accounts_view()}});
  co_return state::Result<void>{};
}

}  // namespace

// Judges a page before any of it is applied. Leases and sessions share one bound of five, so three
// of each are refused. The cursor must grow strictly, which keeps a service that repeats itself
// from looping the walk; the first page has no `previous` and may name any cursor.
state::Result<void> check_discovery_page(const model::rest::GuestLinkedAccounts& page,
                                         const std::optional<common::Uuid>& previous) {
  if (page.identity_ids.size() > kDiscoveryIdLimit || page.active_users.size() > kDiscoveryIdLimit ||
      page.leases.size() + page.sessions.size() > kDiscoveryPageSize)
    return std::unexpected(CoreError::protocol("guest discovery page exceeds bounds"));
  // The bytes of a UUID in order are its big-endian value.
  if (page.next_company && previous && !(previous->bytes < page.next_company->bytes))
    return std::unexpected(CoreError::protocol("guest discovery cursor did not advance"));
  return {};
}

asio::awaitable<state::Result<void>> run_guest_discovery(
    std::shared_ptr<manager::ClientCore> core, net::ServiceUrl server, codec::JsonValue request,
    engine::ApiClient client, std::string path, std::uint64_t generation) {
  if (request.is_null()) request = codec::JsonValue::object({});
  if (request.kind() != codec::JsonValue::Kind::Object)
    co_return std::unexpected(CoreError::invalid("request"));
  request.set("page_size", codec::JsonValue(kDiscoveryPageSize));
  // A cursor in the caller's request is dropped, so the walk starts at the first company.
  std::erase_if(request.as_object(), [](const auto& e) { return e.first == "after_company"; });

  std::optional<common::Uuid> cursor;
  for (std::size_t pages = 0;; ++pages) {
    // Tested before sending: pages 0 to 39 are fetched and applied, and a cursor on the fortieth
    // page ends in this error.
    if (pages == kDiscoveryPageLimit)
      co_return std::unexpected(CoreError::protocol("guest discovery exceeded company limit"));
    auto answer = co_await engine::send_with_retry(client, "POST", path, request);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    auto page = model::rest::linked_accounts_from_value(std::move(*answer));
    if (!page) co_return std::unexpected(CoreError::protocol("invalid guest profiles"));
    if (auto fits = check_discovery_page(*page, cursor); !fits) co_return fits;
    // Copied out because the page is moved into apply_page on the next line.
    const std::optional<common::Uuid> next = page->next_company;
    auto applying = apply_page(core, server, std::move(*page), generation);
    if (auto applied = co_await std::move(applying); !applied) co_return applied;
    if (!next) co_return state::Result<void>{};
    cursor = next;
    request.set("after_company", codec::JsonValue(common::to_string(*next)));
  }
}

}  // namespace talvenor::features::guests
