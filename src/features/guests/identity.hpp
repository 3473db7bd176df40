#pragma once
// What this installation remembers of guest identities, all in the secret store: the access key of
// each identity under a key derived from its service and id, a small index of the identities it
// knows (at most 100), and the one pending two-step guest sign-in. Signed-out identities are marked
// in prefs.json by their service and guest user.
//
//   guest_identity_key("https://chat.example.com", id)  // "vadaro:guest-access:" + 64 hex digits
//   auto hints = read_guest_identity_index(core.secrets());
//
// Thread rules: all synchronous; each secret-store call is atomic on its own, and nothing here takes
// a lock of its own beyond the core's (account list, preferences) for one look-up.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/rest/devices.hpp"
#include "net/secret_store.hpp"
#include "net/service_url.hpp"
#include "state/account_record.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

inline constexpr std::string_view kGuestIndexKey = "vadaro:guest-identities:v1";
inline constexpr std::string_view kPendingLoginKey = "guest-login-pending-v1";
inline constexpr std::size_t kGuestIndexLimit = 100;

struct GuestHint {
  std::string server;  // the service URL text
  common::Uuid identity;
  std::string email;
  friend bool operator==(const GuestHint&, const GuestHint&) = default;
};
BOOST_DESCRIBE_STRUCT(GuestHint, (), (server, identity, email))

// The first step of a guest sign-in, kept until the code is verified or `until` has passed.
struct PendingGuestLogin {
  std::string server;
  std::string email;
  common::Uuid challenge_id;
  common::Timestamp until;
  model::rest::DeviceInfo device;
  common::Uuid installation_id;
  friend bool operator==(const PendingGuestLogin&, const PendingGuestLogin&) = default;
};
BOOST_DESCRIBE_STRUCT(PendingGuestLogin, (),
                      (server, email, challenge_id, until, device, installation_id))

// "vadaro:guest-access:" and the SHA-256 of the label, the server text as given and the id.
std::string guest_identity_key(std::string_view server, const common::Uuid& identity);

// In stored order; no value is the empty index. Invalid "invalid guest identity index" or
// "guest identity index too large"; Account for a store failure.
state::Result<std::vector<GuestHint>> read_guest_identity_index(net::SecretStore& secrets);
// Replaces the entry of the same server text and identity in place, else appends; Invalid
// "guest identity index full" at 100 entries. Nothing is written after a failed read.
state::Result<void> remember_guest_identity(net::SecretStore& secrets, GuestHint hint);
// The identities of the hints on this server text (bytes equal) with this e-mail (ASCII case
// ignored).
std::vector<common::Uuid> matching_hint_identities(std::vector<GuestHint> hints,
                                                   std::string_view server, std::string_view email);
// A managed guest account whose chat service is `server` in all its parts.
bool is_guest_account_on_server(const net::ServiceUrl& server, const state::AccountRecord& account);
// The identity ids (their `sub`) of such accounts with this e-mail, in list order; a `sub` that is
// no UUID is passed over.
std::vector<common::Uuid> collect_guest_identity_ids(std::span<const state::AccountRecord> accounts,
                                                     const net::ServiceUrl& server,
                                                     std::string_view email);
// Removes the signed-out mark of the guest user on `server`, then writes prefs.json in every case.
state::Result<void> clear_guest_signed_out(manager::ClientCore& core, std::string_view server,
                                           const common::Uuid& user_id);
// {"access_key":…,"server":…} of a managed guest account: Invalid "not a guest identity" for
// another account, "invalid guest identity" when its `sub` is no UUID, SignInRequired without a
// stored key.
state::Result<std::string> guest_access_key_json(manager::ClientCore& core,
                                                 const common::Uuid& account);

// The stored pending sign-in, none when there is none or it has expired (then it is deleted); a
// stored text that is not one: Invalid "invalid pending guest login", left in place.
state::Result<std::optional<PendingGuestLogin>> read_pending_guest_login(
    net::SecretStore& secrets, const common::Clock& clock = common::system_clock());
// The stored text: compact, keys in declaration order, `until` as RFC 3339 text.
state::Result<std::string> pending_guest_login_to_json(const PendingGuestLogin& login);
// The device description of guest requests: the core's name, platform and version, no push keys.
model::rest::DeviceInfo device_info_for_guest(const manager::ClientCore& core);

}  // namespace talvenor::features::guests

namespace talvenor::codec {
template <>
struct RecordTraits<features::guests::GuestHint> {
  static constexpr auto spec = record_spec("GuestHint");
};
template <>
struct RecordTraits<features::guests::PendingGuestLogin> {
  static constexpr auto spec = record_spec("PendingGuestLogin");
};
}  // namespace talvenor::codec
