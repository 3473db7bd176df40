// The last step of a sign-in: the pending sign-in becomes a new account with its secrets, or
// renews the account whose session had ended.

#include "common/time.hpp"
#include "manager/accounts.hpp"
#include "manager/sign_in.hpp"

namespace talvenor::manager {

asio::awaitable<state::Result<common::Uuid>> SignIns::confirm_here(common::Uuid id) {
  using state::CoreError;
  // Taken out whatever happens next: a sign-in is confirmed at most once.
  auto entry = take(id);
  if (!entry) co_return std::unexpected(CoreError::invalid("unknown sign-in"));
  if (!entry->tokens || !entry->session) {
    co_return std::unexpected(CoreError::invalid("sign-in not finished"));
  }
  PendingSignIn& p = *entry;
  if (!p.existing_account) {
    // Another sign-in of the same user may have been confirmed since this one was finished: a
    // second account would share its refresh token, and removing either would delete it.
    const Listed listed = listed_account(p.environment.issuer, p.sub);
    if (listed.added) {
      revoke_session(p.environment, std::move(p.session));
      using views::sign_in::FailReason;
      emit(views::SignInState{views::sign_in::Failed{id, FailReason::AlreadyAdded}});
      co_return std::unexpected(CoreError::invalid("account already added"));
    }
    p.existing_account = listed.renew;
  }
  const state::SessionCreated& session = *p.session;

  common::Uuid account_id;
  if (p.existing_account) {
    account_id = *p.existing_account;
    if (!setup_.restart_account) co_return std::unexpected(CoreError::invalid("not available yet"));
    auto restarted =
        co_await setup_.restart_account(account_id, p.display_name, session, p.tokens);
    if (!restarted) co_return std::unexpected(std::move(restarted).error());
  } else {
    account_id = common::new_uuid_v7();
    const std::size_t before = core_->account_records().size();
    state::AccountRecord record;
    record.id = account_id;
    record.email = p.email;
    record.display_name = p.display_name;
    record.company_name = session.company.name;
    record.company_id = session.company.id;
    record.company_color = std::string(palette_colour(before));
    record.company_logo = session.company.logo;
    record.environment = p.environment;
    record.user_id = session.user_id;
    record.device_id = session.device_id;
    record.sub = p.sub;
    record.position = static_cast<std::uint32_t>(std::min<std::size_t>(before, 0xFFFFFFFFu));
    record.managed_guest = false;
    record.last_used = common::now_micros();

    auto stored = setup_.secrets->set(session_key(account_id), session.session);
    if (!stored) co_return std::unexpected(CoreError::from_account(std::move(stored).error()));
    if (p.tokens->refresh_token) {
      auto kept = setup_.secrets->set(net::refresh_token_key(record.environment.issuer.url, record.sub),
                                      *p.tokens->refresh_token);
      if (!kept) co_return std::unexpected(CoreError::from_account(std::move(kept).error()));
    }
    if (!setup_.install_account) co_return std::unexpected(CoreError::invalid("not available yet"));
    auto installed = co_await setup_.install_account(std::move(record), std::move(p.profile));
    if (!installed) co_return std::unexpected(std::move(installed).error());
    if (const auto& hooks = core_->config().guest_hooks) hooks->linked_sync(core_, account_id);
  }
  emit(views::SignInState{views::sign_in::Done{id, account_id}});
  co_return account_id;
}

}  // namespace talvenor::manager
