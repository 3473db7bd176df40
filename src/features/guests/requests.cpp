/*
 * Takes a guest action as a name and a JSON text and routes it to the code that answers it.
 * run_guest_operation limits and parses the text, then tries the families in order of what they
 * need: sign-in without an account, then actions on the account alone, then those that also need a
 * REST client. Administration actions are rows of a table, which admin_request turns into a method
 * and path and run_admin_request sends. The reference readers share one parser and differ only in
 * their error texts.
 */
#include "features/guests/requests.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "codec/uuid_text.hpp"
#include "features/guests/accept.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/signin.hpp"
#include "features/guests/participants.hpp"
#include "features/guests/projects.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::guests {

namespace {

using state::CoreError;

// The wording for the two ways a reference can fail, so each family of actions reports errors in
// its own terms.
struct ReferenceTexts {
  std::string_view missing;
  std::string_view invalid;
};

// A request that is not an object, an absent key and a value that is not a string all count as
// missing; only a string that does not parse as a UUID is invalid. So {"id":5} gives the missing
// text and {"id":"abc"} the invalid one.
state::Result<common::Uuid> read_reference(const codec::JsonValue& request, std::string_view key,
                                           ReferenceTexts texts) {
  const codec::JsonValue* v =
      request.kind() == codec::JsonValue::Kind::Object ? request.find(key) : nullptr;
  if (!v || v->kind() != codec::JsonValue::Kind::String)
    return std::unexpected(CoreError::invalid(std::string(texts.missing)));
  auto id = common::parse_uuid(v->as_string());
  if (!id) return std::unexpected(CoreError::invalid(std::string(texts.invalid)));
  return *id;
}

// The administration family: the path's ids are filled in the order of `refs`.
struct AdminRow {
  std::string_view action;
  std::string_view method;
  // Holds one "{}" for each key in refs. The format is applied at run time, so the compiler does
  // not catch a placeholder too many, and at most two values are supplied.
  std::string_view path;
  std::array<std::string_view, 2> refs;  // request keys; empty: none, "approve"/"reject": text
};

// clang-format off
constexpr std::array kAdminRows = {
    //       action               method    path                                  path values
    AdminRow{"overview",          "GET",    "/guests",                            {}},
    AdminRow{"settings",          "PUT",    "/guests/settings",                   {}},
    AdminRow{"policy",            "PUT",    "/channels/{}/guest-policy",          {"channel_id"}},
    AdminRow{"audit",             "GET",    "/guests/audit",                      {}},
    AdminRow{"invite",            "POST",   "/guests/invitations",                {}},
    AdminRow{"resend",            "POST",   "/guests/invitations/{}/resend",      {"id"}},
    AdminRow{"revokeInvitation",  "DELETE", "/guests/invitations/{}",             {"id"}},
    AdminRow{"requestAccess",     "POST",   "/guests/requests",                   {}},
    AdminRow{"approve",           "POST",   "/guests/requests/{}/approve",        {"id"}},
    AdminRow{"reject",            "POST",   "/guests/requests/{}/reject",         {"id"}},
    AdminRow{"updateAccess",      "PUT",    "/channels/{}/guests/{}",             {"channel_id", "user_id"}},
    AdminRow{"revokeAccess",      "DELETE", "/channels/{}/guests/{}",             {"channel_id", "user_id"}},
    AdminRow{"endExternalAccess", "DELETE", "/channels/{}/guests",                {"channel_id"}},
};
// clang-format on

// The sign-in actions need no account. The participant and conversation families come with
// guest projects; until then they answer like an action this build does not offer.
constexpr std::array<std::string_view, 3> kSignInActions = {"startLogin", "verifyLogin",
                                                            "bootstrap"};
// These run before a REST client is made in run_guest_operation, because run_participants takes
// only the core and account.
constexpr std::array<std::string_view, 3> kParticipantActions = {"participants", "memberRole",
                                                                 "removeParticipant"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The answer for a name that no family claims.
CoreError not_available() { return CoreError::invalid("unknown guest action"); }

}  // namespace

// The wrappers for the three families parse alike; choosing another one changes only the message
// the user gets.
state::Result<common::Uuid> read_guest_reference(const codec::JsonValue& request,
                                                 std::string_view key) {
  return read_reference(request, key, {"missing guest reference", "invalid guest reference"});
}
state::Result<common::Uuid> read_participant_reference(const codec::JsonValue& request,
                                                       std::string_view key) {
  return read_reference(request, key,
                        {"missing participant reference", "invalid participant reference"});
}
state::Result<common::Uuid> read_conversation_reference(const codec::JsonValue& request,
                                                        std::string_view key) {
  return read_reference(request, key,
                        {"missing conversation reference", "invalid conversation reference"});
}

// The two layers mean different things: nullopt says the action is not in the table, so the caller
// may try others, while an error inside says the action is known but its ids are bad.
std::optional<state::Result<AdminRequest>> admin_request(std::string_view action,
                                                         const codec::JsonValue& request) {
  const auto row = std::find_if(kAdminRows.begin(), kAdminRows.end(),
                                [&](const AdminRow& r) { return r.action == action; });
  if (row == kAdminRows.end()) return std::nullopt;
  std::array<std::string, 2> ids;
  // Stops at the first empty key, so a row must fill refs from the left; a key after an empty one
  // would be ignored.
  for (std::size_t i = 0; i < row->refs.size() && !row->refs[i].empty(); ++i) {
    auto id = read_guest_reference(request, row->refs[i]);
    if (!id) return std::unexpected(std::move(id).error());
    // The id is written back from its parsed form, so the path gets canonical UUID text and not
    // the raw request string.
    ids[i] = common::to_string(*id);
  }
  // Both ids are passed for every row, as fmt ignores surplus arguments: "/guests" uses neither,
  // "/channels/{}/guests/{}" takes channel_id and then user_id.
  AdminRequest out{row->method, fmt::format(fmt::runtime(row->path), ids[0], ids[1])};
  if (action == "audit") {
    // The first parameter present takes '?' and a later one '&'. A limit of 50 with a before id
    // gives "?limit=50&before=…", while before alone gives "?before=…".
    char separator = '?';
    const codec::JsonValue* limit =
        request.kind() == codec::JsonValue::Kind::Object ? request.find("limit") : nullptr;
    // Any limit that is not an unsigned integer, such as a text or a negative number, is left out
    // without an error.
    if (limit && limit->kind() == codec::JsonValue::Kind::UInt) {
      out.path += fmt::format("{}limit={}", separator, limit->as_u64());
      separator = '&';
    }
    const codec::JsonValue* before =
        request.kind() == codec::JsonValue::Kind::Object ? request.find("before") : nullptr;
    // Null counts as absent, which lets a caller pass an empty cursor for the first page. Any
    // other value must be a valid reference or the whole request fails.
    if (before && !before->is_null()) {
      auto id = read_guest_reference(request, "before");
      if (!id) return std::unexpected(std::move(id).error());
      out.path += fmt::format("{}before={}", separator, common::to_string(*id));
    }
  }
  return out;
}

// Sends the prepared target and returns the service's answer as JSON text. The client and request
// are references, so the caller must keep both alive until this completes, as run_guest_operation
// does by awaiting it.
Task<std::string> run_admin_request(const engine::ApiClient& client, AdminRequest target,
                                    const codec::JsonValue& request) {
  std::optional<codec::JsonValue> body;
  if (request.kind() == codec::JsonValue::Kind::Object) {
    // Only the inner "request" value becomes the body; the ids beside it are already in the path.
    // Without that key no body is sent. It is copied because the request is const here.
    if (const codec::JsonValue* given = request.find("request")) body = *given;
  }
  auto answer =
      co_await engine::send_with_retry(client, target.method, std::move(target.path), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  std::string out;
  codec::write_json_value_tree(*answer, out);
  co_return out;
}

// Each branch that moves the action or the parsed request returns at once, so later tests still
// see both whole. A new family must keep to that, and must stand below the account or client check
// it relies on.
Task<std::string> run_guest_operation(std::shared_ptr<manager::ClientCore> core,
                                      std::optional<common::Uuid> account, std::string action,
                                      std::string request) {
  // Measured in bytes on the raw text, before the parser spends any work or memory on it.
  if (request.size() > kGuestRequestLimit)
    co_return std::unexpected(CoreError::invalid("guest request too large"));
  auto parsed = codec::parse_json_value(request);
  if (!parsed) co_return std::unexpected(CoreError::invalid("invalid guest request"));
  // Must stay above the account check, since a person signing in may have no account yet.
  if (one_of(action, kSignInActions))
    co_return co_await run_guest_sign_in(core, std::move(action), std::move(*parsed));
  if (!account) co_return std::unexpected(CoreError::unknown_account());
  // Answered from the core without a REST client, so it does not depend on one being available.
  if (action == "accessKey") co_return guest_access_key_json(*core, *account);
  if (one_of(action, kParticipantActions))
    co_return co_await run_participants(core, *account, std::move(action), std::move(*parsed));
  // Every action below this point fails here if no client can be made for the account, including
  // "accept", which does not use the client itself.
  auto client = manager::account_rest_client(*core, *account);
  if (!client) co_return std::unexpected(std::move(client).error());
  if (is_project_action(action))
    co_return co_await run_project_action(core, *account, std::move(*client), std::move(action),
                                          std::move(*parsed));
  if (is_conversation_action(action))
    co_return co_await run_conversation_action(core, *account, std::move(*client),
                                               std::move(action), std::move(*parsed));
  auto target = admin_request(action, *parsed);
  // "accept" has its own flow and no row in the table, so it is looked for only once the table has
  // declined the name.
  if (!target) {
    if (action == "accept") co_return co_await run_guest_accept(core, *account, std::move(*parsed));
    co_return std::unexpected(not_available());
  }
  // The action is known but one of its references was bad, so that error is returned instead of
  // the unknown-action one.
  if (!*target) co_return std::unexpected(std::move(*target).error());
  co_return co_await run_admin_request(*client, std::move(**target), *parsed);
}

}  // namespace talvenor::features::guests
