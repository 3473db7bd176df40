/*
 * Carries out the three guest sign-in actions behind one entry point, which first turns the
 * request into a validated service address, a body and a client, then branches on the action name.
 * The login steps meet in the secret store: the first writes a pending login once the service has
 * issued a challenge, and the second reads it back so that the same installation and device are
 * sent with the code. Verification and the bootstrap run their exchange with the service under the
 * linked sync lock of the guest state. Failures come back as core errors, and the steps after a
 * failed one do not run.
 */
#include "features/guests/signin.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "engine/rest.hpp"
#include "features/guests/discovery.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/linked_sync.hpp"
#include "features/guests/profiles.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/requests.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/renewal.hpp"
#include "manager/sign_in.hpp"

namespace talvenor::features::guests {

namespace {

namespace asio = boost::asio;
using codec::JsonValue;
using model::rest::GuestSession;
using state::CoreError;

template <class T>
using Task = asio::awaitable<state::Result<T>>;

CoreError store_error(net::AccountError e) { return CoreError::from_account(std::move(e)); }

std::string compact(const JsonValue& v) {
  std::string out;
  codec::write_json_value_tree(v, out);
  return out;
}

// What the three sign-in actions share: the validated service, the body to send and the REST
// client without a token.
struct SignInStart {
  net::ServiceUrl service;
  // A copy of the inner "request" object; the actions add their own keys to it and then move it
  // into the call to the service.
  JsonValue body;
  engine::ApiClient client;
};

// The checks run from the outside in, so the first one that fails decides the error: a request
// lacking both keys reports "missing server", never "missing request".
state::Result<SignInStart> sign_in_start(const manager::ClientCore& core, const JsonValue& request) {
  if (request.kind() != JsonValue::Kind::Object)
    return std::unexpected(CoreError::invalid("invalid guest request"));
  const JsonValue* server = request.find("server");
  if (!server || server->kind() != JsonValue::Kind::String)
    return std::unexpected(CoreError::invalid("missing server"));
  auto service = net::validate_service_url(server->as_string());
  if (!service) return std::unexpected(store_error(std::move(service).error()));
  const JsonValue* body = request.find("request");
  if (!body) return std::unexpected(CoreError::invalid("missing request"));
  if (body->kind() != JsonValue::Kind::Object)
    return std::unexpected(CoreError::invalid("invalid guest request"));
  // Built before the address is moved into the result below; in the other order the client would
  // be given a moved-from value.
  engine::ApiClient client{*service, std::nullopt, core.http_client()};
  return SignInStart{std::move(*service), *body, std::move(client)};
}

// Absent and non-text values both become the empty string, so a wrongly typed email is not refused
// here; the body still carries it as it was given.
std::string text_or_empty(const JsonValue& body, std::string_view key) {
  const JsonValue* v = body.find(key);
  return v && v->kind() == JsonValue::Kind::String ? v->as_string() : std::string();
}

// How the secret stores report a stored value that is no UTF-8 text.
constexpr std::string_view kStoredNotText = "stream did not contain valid UTF-8";

// The access key of the one identity known for the address, when there is exactly one; a stored
// key that is no UTF-8 text cannot travel as JSON and is passed over.
state::Result<std::optional<std::string>> known_access_key(manager::ClientCore& core,
                                                           const net::ServiceUrl& service,
                                                           const std::string& email) {
  const auto records = core.account_records();
  // An identity can be known from the account records, from the identity index or from both, so
  // the two lists are joined before they are counted.
  std::vector<common::Uuid> ids = collect_guest_identity_ids(records, service, email);
  auto hints = read_guest_identity_index(core.secrets());
  if (!hints) return std::unexpected(std::move(hints).error());
  for (const common::Uuid& id : matching_hint_identities(std::move(*hints), service.url, email))
    ids.push_back(id);
  // unique drops only neighbouring duplicates, hence the sort: B and A from the records and A from
  // the index become A, A, B and then A, B, which still counts as two identities.
  std::sort(ids.begin(), ids.end(),
            [](const common::Uuid& a, const common::Uuid& b) { return a.bytes < b.bytes; });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return std::optional<std::string>();
  // With several candidates no key is picked. A caller can get past this by sending an access_key
  // itself, since the lookup is then skipped.
  if (ids.size() > 1) return std::unexpected(CoreError::invalid("guest_identity_selection_required"));
  auto key = core.secrets().get(guest_identity_key(service.url, ids.front()));
  // A non-text key shows up in two ways: as a store error with exactly this wording, or as bytes
  // that fail the UTF-8 check further down. Both mean "no key", while any other store error ends
  // the login.
  if (!key && key.error().kind == net::AccountError::Kind::SecretStore &&
      key.error().text == kStoredNotText)
    return std::optional<std::string>();
  if (!key) return std::unexpected(store_error(std::move(key).error()));
  if (!*key || !common::is_valid_utf8(**key)) return std::optional<std::string>();
  return std::optional(std::move(**key));
}

Task<std::string> start_login(std::shared_ptr<manager::ClientCore> core, SignInStart start) {
  const std::string email = text_or_empty(start.body, "email");
  const JsonValue* given = start.body.find("access_key");
  // An explicit null counts as absent and triggers the lookup; any other value, whatever its type,
  // is passed to the service as given.
  if (!given || given->is_null()) {
    auto key = known_access_key(*core, start.service, email);
    if (!key) co_return std::unexpected(std::move(key).error());
    if (*key) start.body.set("access_key", JsonValue(std::move(**key)));
  }
  auto answer = co_await engine::send_with_retry(start.client, "POST", "/guest/challenge",
                                                 std::move(start.body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  const JsonValue* challenge =
      answer->kind() == JsonValue::Kind::Object ? answer->find("challenge_id") : nullptr;
  // The answer goes back to the caller whole, but only if it holds a parseable challenge id. A
  // non-object, a missing key, a non-text value and a malformed UUID all end in the same error,
  // with nothing stored.
  std::optional<common::Uuid> challenge_id;
  if (challenge && challenge->kind() == JsonValue::Kind::String)
    if (auto parsed = common::parse_uuid(challenge->as_string())) challenge_id = *parsed;
  if (!challenge_id) co_return std::unexpected(CoreError::protocol("invalid guest response"));
  auto installation = installation_identity(*core);
  if (!installation) co_return std::unexpected(std::move(installation).error());
  const std::int64_t now = core->now().micros;
  // Comparing against the maximum less the 15 minutes keeps the signed addition from overflowing.
  // A time of 1,000,000 gives 901,000,000, while one within 900,000,000 of the maximum gives the
  // maximum itself.
  const std::int64_t until = now > common::kTimestampMax - kPendingLoginMicros
                                 ? common::kTimestampMax
                                 : now + kPendingLoginMicros;
  PendingGuestLogin pending{start.service.url, email,
                            *challenge_id,     common::Timestamp{until},
                            device_info_for_guest(*core), *installation};
  auto text = pending_guest_login_to_json(pending);
  if (!text) co_return std::unexpected(std::move(text).error());
  // A failed write is returned as the login's error even though the service has already answered
  // with a challenge.
  if (auto stored = core->secrets().set(kPendingLoginKey, *text); !stored)
    co_return std::unexpected(store_error(std::move(stored).error()));
  co_return compact(*answer);
}

Task<std::string> verify_login(std::shared_ptr<manager::ClientCore> core, SignInStart start) {
  // Taken before the pending login is read, so reading it, verifying the code and installing the
  // session form one stretch under the lock.
  auto held = co_await core->guest_state().sync_lock.lock();
  auto pending = read_pending_guest_login(core->secrets());
  if (!pending) co_return std::unexpected(std::move(pending).error());
  const std::string given = text_or_empty(start.body, "challenge_id");
  // The ids are compared as text in the form to_string writes. A missing or non-text id becomes
  // the empty string and so matches no pending login.
  const bool matched = *pending && common::to_string((*pending)->challenge_id) == given;
  if (matched) {
    // A pending login belongs to the address it was started on; the mismatch is caught before the
    // code is sent anywhere.
    if ((*pending)->server != start.service.url)
      co_return std::unexpected(CoreError::invalid("guest challenge server mismatch"));
    start.body.set("installation_id", JsonValue(common::to_string((*pending)->installation_id)));
    start.body.set("device", guest_device_value((*pending)->device));
  } else {
    // Without a matching pending login the code is still sent, described by the present
    // installation and device, and whatever pending login is stored stays untouched.
    auto installation = installation_identity(*core);
    if (!installation) co_return std::unexpected(std::move(installation).error());
    start.body.set("installation_id", JsonValue(common::to_string(*installation)));
    start.body.set("device", guest_device_value(device_info_for_guest(*core)));
  }
  auto answer = co_await engine::send_with_retry(start.client, "POST", "/guest/verify",
                                                 std::move(start.body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto adopted = co_await adopt_guest_session(core, std::move(*answer), start.service);
  // The linked sync and the wait for the channel below run without the lock.
  held.release();
  if (!adopted) co_return std::unexpected(std::move(adopted).error());
  // Reached only after the session is installed, so a refused code or a failed installation leaves
  // the pending login in place for another try.
  if (matched) {
    if (auto removed = core->secrets().remove(kPendingLoginKey); !removed)
      co_return std::unexpected(store_error(std::move(removed).error()));
  }
  // The account is already installed here: an error from the sync or from the wait below reaches
  // the caller but does not undo the sign-in.
  if (auto synced = co_await sync_linked_guests(core, adopted->account, true); !synced)
    co_return std::unexpected(std::move(synced).error());
  co_return co_await await_guest_channel(core, adopted->account, adopted->entry_project);
}

Task<std::string> bootstrap(std::shared_ptr<manager::ClientCore> core, SignInStart start) {
  auto held = co_await core->guest_state().sync_lock.lock();
  start.body.set("device", guest_device_value(device_info_for_guest(*core)));
  auto installation = installation_identity(*core);
  if (!installation) co_return std::unexpected(std::move(installation).error());
  start.body.set("installation_id", JsonValue(common::to_string(*installation)));
  JsonValue::Array known;
  // At most 200 user ids are sent: with 250 matching accounts, the first 200 in record order. With
  // no match the key is still present, holding an empty array.
  for (const state::AccountRecord& r : core->account_records()) {
    if (known.size() == 200) break;
    if (is_guest_account_on_server(start.service, r))
      known.emplace_back(common::to_string(r.user_id));
  }
  start.body.set("known_users", JsonValue(std::move(known)));
  // Read before the discovery is awaited, so it is handed the value that held when its work began.
  const std::uint64_t generation = core->guest_state().generation.load();
  auto found = co_await run_guest_discovery(core, start.service, std::move(start.body),
                                            std::move(start.client), "/guest/bootstrap", generation);
  held.release();
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return std::string(R"({"restored":true})");
}

}  // namespace

// Writes the record as JSON and parses it back, so the field names and layout come from the
// record's own writer. The unchecked dereference relies on that writer producing valid JSON.
JsonValue guest_device_value(const model::rest::DeviceInfo& device) {
  std::string text;
  codec::write_json_record(device, text);
  return *codec::parse_json_value(text);
}

asio::awaitable<state::Result<AdoptedSession>> adopt_guest_session(
    std::shared_ptr<manager::ClientCore> core, JsonValue answer, net::ServiceUrl service) {
  auto session = map_invalid_guest_response(model::rest::guest_session_from_value(std::move(answer)));
  if (!session) co_return std::unexpected(std::move(session).error());
  // Comes before the installation: if the mark cannot be cleared, no account is installed. If the
  // installation then fails, the mark stays cleared.
  if (auto cleared = clear_guest_signed_out(*core, service.url, session->created.user_id); !cleared)
    co_return std::unexpected(std::move(cleared).error());
  // Copied out now because the session is moved into the installation on the next line.
  const std::optional<common::Uuid> entry = session->entry_project;
  auto installed = co_await install_guest_session(core, std::move(*session), std::move(service));
  if (!installed) co_return std::unexpected(std::move(installed).error());
  co_return AdoptedSession{*installed, entry};
}

asio::awaitable<state::Result<std::string>> run_guest_sign_in(
    std::shared_ptr<manager::ClientCore> core, std::string action, JsonValue request) {
  auto start = sign_in_start(*core, request);
  if (!start) co_return std::unexpected(std::move(start).error());
  if (action == "startLogin") co_return co_await start_login(core, std::move(*start));
  if (action == "verifyLogin") co_return co_await verify_login(core, std::move(*start));
  // Every name other than the two above ends up here, so the caller has to admit only the three
  // sign-in actions.
  co_return co_await bootstrap(core, std::move(*start));
}

}  // namespace talvenor::features::guests
