/*
 * Deletes an account's local traces and remembers on disk what could not be deleted. core_sign_out
 * and remove_account move to the core's executor and end in remove_here, which takes the entry out
 * of the core, stops its runtime, then deletes secrets and database files. Failures collect in a
 * Leftovers value that format_marker turns into the text of a per-account file. finish_removals
 * reads it back through parse_marker and tries again; it needs the account list loaded first,
 * since it spares what listed accounts use.
 */
#include "manager/removal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/token_state.hpp"
#include "common/log.hpp"
#include "engine/rest.hpp"
#include "manager/accounts.hpp"
#include "net/secret_store.hpp"

namespace talvenor::manager {
namespace {

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::manager";
// Written with the dot because finish_removals compares it to path.extension(), which includes the
// dot.
constexpr std::string_view kMarkerSuffix = ".removal";
constexpr std::string_view kSecretLine = "secret ";
constexpr std::string_view kFilesLine = "files";
// The only kinds of key a marker may name.
constexpr std::array<std::string_view, 3> kRemovableKeyPrefixes = {"talvenor-session:",
                                                                   "guest-device:", "refresh:"};

// What one removal could not delete.
struct Leftovers {
  std::vector<std::string> secrets;
  bool files = false;
  bool empty() const { return secrets.empty() && !files; }
};

std::array<std::filesystem::path, 3> database_files(const std::filesystem::path& data_dir,
                                                    const common::Uuid& id) {
  const std::filesystem::path db = store::account_store_path(data_dir, id);
  return {db, db.string() + "-wal", db.string() + "-shm"};
}

// Deletes the three files in order; a missing one is skipped, and the first other failure stops.
state::Result<void> delete_database_files(const std::filesystem::path& data_dir,
                                          const common::Uuid& id) {
  for (const auto& path : database_files(data_dir, id)) {
    // Taking ENOENT as done lets a later retry pass over the files an earlier try already deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(state::CoreError::store(path.string() + ": " + std::strerror(errno)));
  }
  return {};
}

// remove_here and finish_removals both get their keys here, so a leftover key can be compared with
// those of listed accounts. Only the session key is made from the account's own id; the refresh
// key is made from issuer and sub, so a new record of the same identity has the same one.
std::vector<std::string> secret_keys_of(const state::AccountRecord& r) {
  std::vector<std::string> keys{session_key(r.id)};
  if (r.managed_guest)
    keys.push_back(account::credential_key(true, r.environment.issuer, r.sub, r.device_id));
  keys.push_back(net::refresh_token_key(r.environment.issuer.url, r.sub));
  return keys;
}

// Writes one item per line, in the form parse_marker reads: the secret "refresh:x" and the files
// give the lines "secret refresh:x" and "files".
std::string format_marker(const Leftovers& left) {
  std::string out;
  for (const auto& key : left.secrets) out += std::string(kSecretLine) + key + "\n";
  if (left.files) out += std::string(kFilesLine) + "\n";
  return out;
}

// Lines of another form and keys that are not allowed are skipped without an error, so they are
// also missing when finish_removals writes the marker anew.
Leftovers parse_marker(std::string_view text) {
  Leftovers left;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the rest is the last line. npos + 1 would wrap to 0 and give the
    // same text again, so the loop would not end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line == kFilesLine) {
      left.files = true;
    } else if (line.starts_with(kSecretLine)) {
      std::string_view key = line.substr(kSecretLine.size());
      const bool allowed =
          net::check_secret_key(key).has_value() &&
          std::any_of(kRemovableKeyPrefixes.begin(), kRemovableKeyPrefixes.end(),
                      [&](std::string_view p) { return key.starts_with(p); });
      if (allowed) left.secrets.emplace_back(key);
    }
  }
  return left;
}

void warn(std::string_view message, const common::Uuid& id, const state::CoreError& error) {
  common::log_event(common::LogLevel::Warn, kLogTarget, message,
                    {{"account", common::to_string(id)}, {"error", state::fmt_core_error(error)}});
}

asio::awaitable<state::Result<void>> remove_here(std::shared_ptr<ClientCore> core,
                                                 common::Uuid account_id) {
  core->forget_session_expired(account_id);
  // From here the entry belongs to this coroutine, and a second removal of the same account ends
  // with UnknownAccount.
  auto taken = core->take_entry(account_id);
  if (!taken) co_return std::unexpected(state::CoreError::unknown_account());
  AccountEntry& entry = taken->first;
  // A refresh still on its way must not store the credential deleted below.
  if (entry.token_state) entry.token_state->retire();
  if (entry.runtime) {
    // Awaited so that the runtime is down before the account's database files are deleted.
    auto stopping = stop_runtime(std::move(*entry.runtime));
    co_await std::move(stopping);
  }
  // entry refers into taken, so the record must be moved out before the reset destroys it.
  const state::AccountRecord record = std::move(entry.record);
  taken.reset();
  core->integrations().remove(record.id);

  std::optional<state::CoreError> first_failure;
  // Keeps the first error as the result while the later steps still run. A failed save of accounts
  // or preferences is reported this way only; the marker covers just secrets and database files.
  auto note = [&](const state::CoreError& e) {
    if (!first_failure) first_failure = e;
  };
  Leftovers left;
  core->change_prefs([&](LocalPrefs& p) { p.guest_leases.erase(record.id); });
  if (auto r = core->save_prefs(); !r) note(r.error());
  for (const std::string& key : secret_keys_of(record)) {
    if (auto r = core->secrets().remove(key); !r) {
      note(state::CoreError::from_account(r.error()));
      left.secrets.push_back(key);
    }
  }
  if (auto r = delete_database_files(core->config().data_dir, record.id); !r) {
    note(r.error());
    left.files = true;
  }
  core->replace_current_if(record.id);
  core->change_prefs([&](LocalPrefs& p) {
    std::erase_if(p.notifications,
                  [&](const AccountNotifyPrefs& n) { return n.account_id == record.id; });
  });
  if (auto r = core->save_accounts(); !r) note(r.error());
  if (auto r = core->save_prefs(); !r) note(r.error());

  if (!left.empty()) {
    // A failure to write the marker is only logged: whatever filled left has already set
    // first_failure.
    const auto marker = removal_marker_path(core->config().data_dir, record.id);
    if (auto r = JsonFile::replace_file(marker, format_marker(left)); !r)
      warn("cannot record what the removal left", record.id, r.error());
  }
  if (first_failure) {
    warn("account removal incomplete", record.id, *first_failure);
    co_return std::unexpected(std::move(*first_failure));
  }
  core->emit(views::CoreEvent{views::event::AccountsChanged{core->build_accounts_view()}});
  co_return state::Result<void>{};
}

asio::awaitable<state::Result<void>> sign_out_here(std::shared_ptr<ClientCore> core,
                                                   common::Uuid account_id) {
  // A guest's mark must be saved before anything is ended; if that fails, the sign-out stops with
  // the account still in place.
  if (auto r = sign_out_guest_locally(*core, account_id); !r) co_return r;
  core->forget_session_expired(account_id);
  // The client is made while the account is still listed; remove_here takes the entry and deletes
  // its secrets.
  auto api = account_rest_client(*core, account_id);
  if (api) {
    // Whatever the service answers, or when it cannot be reached, the account goes locally.
    auto ending = engine::send_json_request(*api, net::http::verb::delete_, "/auth/session");
    auto ended = co_await std::move(ending);
    (void)ended;
  }
  auto removing = remove_here(core, account_id);
  auto removed = co_await std::move(removing);
  // Another removal can take the account while the service is being asked. It is then gone as
  // wanted, so UnknownAccount counts as success.
  if (!removed && removed.error().kind != state::CoreError::Kind::UnknownAccount)
    co_return std::unexpected(removed.error());
  co_return state::Result<void>{};
}

}  // namespace

std::filesystem::path removal_marker_path(const std::filesystem::path& data_dir,
                                          const common::Uuid& account_id) {
  return data_dir / "accounts" / (common::to_string(account_id) + std::string(kMarkerSuffix));
}

asio::awaitable<state::Result<void>> remove_account(std::shared_ptr<ClientCore> core,
                                                    common::Uuid account_id,
                                                    bool /*keep_suggestion: no index here*/) {
  // Read first, because core is null once it has been moved into the task.
  auto ex = core->executor();
  auto task = remove_here(std::move(core), account_id);
  co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

std::string guest_signed_out_marker(std::string_view service_url, const common::Uuid& user_id) {
  std::string out(service_url);
  out += '|';
  common::push_uuid(user_id, out);
  return out;
}

state::Result<void> sign_out_guest_locally(ClientCore& core, const common::Uuid& account_id) {
  auto record = core.find_active_account(account_id);
  if (!record) return std::unexpected(record.error());
  if (!record->managed_guest) return {};
  auto service = state::talvenor_service_url(*record);
  if (!service) return std::unexpected(service.error());
  const std::string marker = guest_signed_out_marker(service->url, record->user_id);
  core.change_prefs([&](LocalPrefs& p) { p.guest_signed_out.insert(marker); });
  return core.save_prefs();
}

asio::awaitable<state::Result<void>> core_sign_out(std::shared_ptr<ClientCore> core,
                                                   common::Uuid account_id) {
  auto ex = core->executor();
  auto task = sign_out_here(std::move(core), account_id);
  co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

void finish_removals(ClientCore& core) {
  const std::filesystem::path dir = core.config().data_dir / "accounts";
  std::unordered_set<std::string> keys_in_use;
  std::unordered_set<common::Uuid> listed;
  for (const state::AccountRecord& r : core.account_records()) {
    listed.insert(r.id);
    for (auto& key : secret_keys_of(r)) keys_in_use.insert(std::move(key));
  }
  std::error_code ec;
  // With ec, a directory that does not exist gives an empty loop instead of an exception.
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::filesystem::path& path = item.path();
    if (path.extension() != kMarkerSuffix || !item.is_regular_file(ec)) continue;
    auto id = common::parse_uuid(path.stem().string());
    if (!id) continue;
    auto text = read_whole_file(path);
    // A marker that cannot be read stays as it is for the next start.
    if (!text || !*text) continue;
    Leftovers wanted = parse_marker(**text);
    // Takes only what fails again; skipped items are forgotten. If the marker names "refresh:x"
    // and the files, refresh:x is in use and the files cannot be deleted, the new marker holds
    // just "files".
    Leftovers left;
    for (const std::string& key : wanted.secrets) {
      if (keys_in_use.contains(key)) continue;  // a later sign-in uses it again
      if (auto r = core.secrets().remove(key); !r) left.secrets.push_back(key);
    }
    // If an account with this id is listed, the database files are its own and stay.
    if (wanted.files && !listed.contains(*id)) {
      if (auto r = delete_database_files(core.config().data_dir, *id); !r) left.files = true;
    }
    if (left.empty()) {
      std::filesystem::remove(path, ec);
    } else if (auto r = JsonFile::replace_file(path, format_marker(left)); !r) {
      warn("cannot record what the removal left", *id, r.error());
    } else {
      warn("account removal still incomplete", *id,
           state::CoreError::store("some of the account's secrets or files remain"));
    }
  }
}

}  // namespace talvenor::manager
