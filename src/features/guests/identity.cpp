/*
 * Keeps what the installation knows about guest identities, mostly in the secret store: an index
 * of hints, a pending sign-in, and the access keys, whose entry names guest_identity_key derives.
 * Other functions match hints and account records to a server and an email address, so a sign-in
 * can find identities already held. Store failures come back as errors, and missing entries are
 * told apart from unreadable ones.
 */
#include "features/guests/identity.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "manager/client_core.hpp"
#include "manager/removal.hpp"
#include "manager/sign_in.hpp"

namespace talvenor::features::guests {

using state::CoreError;

namespace {

// Part of the hashed input: changing it changes the derived key names, and access keys stored
// under the old ones would no longer be found.
constexpr std::string_view kIdentityLabel = "talvenor-guest-identity-v1";

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

CoreError store_error(net::AccountError e) { return CoreError::from_account(std::move(e)); }

}  // namespace

// Names the secret store entry of one identity's access key: a fixed prefix and the SHA-256, in 64
// hex digits, of label, server and identity. The zero bytes mark where the server text begins and
// ends. The server must be spelled the same at writing and reading, since a trailing slash alone
// gives another name.
std::string guest_identity_key(std::string_view server, const common::Uuid& identity) {
  std::string input(kIdentityLabel);
  input += '\0';
  input += server;
  input += '\0';
  common::push_uuid(identity, input);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 cannot fail on a buffer in memory.
  (void)EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "vadaro:guest-access:";
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xa7 gives 10 and 7, written "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// No stored index means an empty list. One that cannot be parsed or is too long is an error and
// not an empty list, so remember_guest_identity stops there and does not write over it.
state::Result<std::vector<GuestHint>> read_guest_identity_index(net::SecretStore& secrets) {
  auto stored = secrets.get(kGuestIndexKey);
  if (!stored) return std::unexpected(store_error(std::move(stored).error()));
  if (!*stored) return std::vector<GuestHint>{};
  auto hints = codec::parse_json_record<std::vector<GuestHint>>(**stored);
  if (!hints) return std::unexpected(CoreError::invalid("invalid guest identity index"));
  if (hints->size() > kGuestIndexLimit)
    return std::unexpected(CoreError::invalid("guest identity index too large"));
  return std::move(*hints);
}

// Adds the hint, or replaces the one with the same server and identity, so a changed email does
// not leave two entries. Replacing works on a full index; only a new identity is refused then.
state::Result<void> remember_guest_identity(net::SecretStore& secrets, GuestHint hint) {
  auto hints = read_guest_identity_index(secrets);
  if (!hints) return std::unexpected(std::move(hints).error());
  auto same = std::find_if(hints->begin(), hints->end(), [&](const GuestHint& h) {
    return h.server == hint.server && h.identity == hint.identity;
  });
  if (same != hints->end()) {
    *same = std::move(hint);
  } else if (hints->size() >= kGuestIndexLimit) {
    return std::unexpected(CoreError::invalid("guest identity index full"));
  } else {
    hints->push_back(std::move(hint));
  }
  std::string text;
  text.reserve(128);
  codec::write_json_record(*hints, text);
  if (auto set = secrets.set(kGuestIndexKey, text); !set)
    return std::unexpected(store_error(std::move(set).error()));
  return {};
}

// The server must match exactly, the email apart from ASCII case. The ids keep the order of the
// index.
std::vector<common::Uuid> matching_hint_identities(std::vector<GuestHint> hints,
                                                   std::string_view server,
                                                   std::string_view email) {
  std::vector<common::Uuid> out;
  for (const GuestHint& h : hints)
    if (h.server == server && ascii_iequal(h.email, email)) out.push_back(h.identity);
  return out;
}

// False for accounts that are not managed guests and for those whose service URL cannot be worked
// out, so callers that remove or renew accounts pass over them.
bool is_guest_account_on_server(const net::ServiceUrl& server,
                                const state::AccountRecord& account) {
  if (!account.managed_guest) return false;
  auto url = state::talvenor_service_url(account);
  return url && url->url == server.url && url->host == server.host && url->port == server.port &&
         url->https == server.https;
}

// Does for account records what matching_hint_identities does for hints. A record whose `sub` is
// not a UUID is skipped without an error.
std::vector<common::Uuid> collect_guest_identity_ids(std::span<const state::AccountRecord> accounts,
                                                     const net::ServiceUrl& server,
                                                     std::string_view email) {
  std::vector<common::Uuid> out;
  for (const state::AccountRecord& a : accounts) {
    if (!is_guest_account_on_server(server, a) || !ascii_iequal(a.email, email)) continue;
    if (auto id = common::parse_uuid(a.sub)) out.push_back(*id);
  }
  return out;
}

// Lets guest discovery install this profile again. The marker is built by the same function as the
// one apply_page looks up, so the server must be given in the same form. It is gone from memory
// even if saving then fails.
state::Result<void> clear_guest_signed_out(manager::ClientCore& core, std::string_view server,
                                           const common::Uuid& user_id) {
  const std::string marker = manager::guest_signed_out_marker(server, user_id);
  core.change_prefs([&](manager::LocalPrefs& p) { p.guest_signed_out.erase(marker); });
  return core.save_prefs();
}

// Gives the account's access key and its server as JSON. The text holds the key itself, so callers
// must keep it out of logs.
state::Result<std::string> guest_access_key_json(manager::ClientCore& core,
                                                 const common::Uuid& account) {
  auto record = core.find_active_account(account);
  if (!record) return std::unexpected(std::move(record).error());
  if (!record->managed_guest) return std::unexpected(CoreError::invalid("not a guest identity"));
  auto identity = common::parse_uuid(record->sub);
  if (!identity) return std::unexpected(CoreError::invalid("invalid guest identity"));
  auto url = state::talvenor_service_url(*record);
  if (!url) return std::unexpected(std::move(url).error());
  auto key = core.secrets().get(guest_identity_key(url->url, *identity));
  if (!key) return std::unexpected(store_error(std::move(key).error()));
  // The record exists but its key does not: signing in again is the way to get one.
  if (!*key) return std::unexpected(CoreError::sign_in_required());
  codec::JsonValue::Object out;
  out.emplace_back("access_key", codec::JsonValue(std::move(**key)));
  out.emplace_back("server", codec::JsonValue(url->url));
  std::string text;
  codec::write_json_value_tree(codec::JsonValue::object(std::move(out)), text);
  return text;
}

// Returns the stored login while it is still valid. With `until` at 1000, a clock at 999 returns
// it, and at 1000 the entry is removed and the answer is empty. If that removal fails, the caller
// gets the error and not an empty answer.
state::Result<std::optional<PendingGuestLogin>> read_pending_guest_login(
    net::SecretStore& secrets, const common::Clock& clock) {
  auto stored = secrets.get(kPendingLoginKey);
  if (!stored) return std::unexpected(store_error(std::move(stored).error()));
  if (!*stored) return std::optional<PendingGuestLogin>();
  auto login = codec::parse_json_record<PendingGuestLogin>(**stored);
  if (!login) return std::unexpected(CoreError::invalid("invalid pending guest login"));
  if (common::detail::now_micros(clock) < login->until) return std::optional(std::move(*login));
  if (auto removed = secrets.remove(kPendingLoginKey); !removed)
    return std::unexpected(store_error(std::move(removed).error()));
  return std::optional<PendingGuestLogin>();
}

state::Result<std::string> pending_guest_login_to_json(const PendingGuestLogin& login) {
  std::string text;
  text.reserve(128);
  codec::write_json_record(login, text);
  return text;
}

model::rest::DeviceInfo device_info_for_guest(const manager::ClientCore& core) {
  return manager::device_info(core.config());
}

}  // namespace talvenor::features::guests
