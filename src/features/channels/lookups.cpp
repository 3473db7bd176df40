/*
 * Answers questions about one account's in-memory state and pushes changed channels into its
 * runtime. The state lookups all go through with_account_state, which runs their lambda under the
 * locks; the lambda copies results into locals, and the error is checked before those locals are
 * used. For channel changes, reload_channel fetches the channel over REST, pairs it with its
 * membership and passes both to send_channel_to_engine, which waits in send_and_wait for the
 * runtime's signal. The rules for names and topics touch no state.
 */
#include "features/channels/lookups.hpp"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "common/oneshot.hpp"
#include "common/unicode.hpp"
#include "common/validation.hpp"
#include "engine/commands.hpp"
#include "engine/rest_error.hpp"
#include "manager/accounts.hpp"
#include "net/account_error.hpp"
#include "views/message_views.hpp"

namespace talvenor::features::channels {

namespace detail {

// Both references are guarded only until `visit` returns, so it must copy out what the caller
// needs. It must not start another lookup either, since that would take the same locks again on
// the same thread.
Result<void> with_account_state(
    const manager::ClientCore& core, const Uuid& account,
    const std::function<void(const manager::AccountEntry&, const state::AccountState&)>& visit) {
  const bool found = core.visit_entry(account, [&](const manager::AccountEntry& entry) {
    std::shared_lock lock(entry.runtime_state->lock);
    visit(entry, entry.runtime_state->value);
  });
  // Here `visit` never ran, so the caller's locals still hold their initial values.
  if (!found) return std::unexpected(state::CoreError::unknown_account());
  return {};
}

// The parameters are taken by value because they must live in the coroutine's frame across both
// waits; a reference could dangle once the caller's own objects are gone.
asio::awaitable<Result<void>> send_and_wait(engine::CommandSender commands,
                                            engine::EngineCommand command,
                                            common::OneshotReceiver<std::monostate> done) {
  const bool queued = co_await commands.send(std::move(command));
  if (!queued) co_return std::unexpected(state::CoreError::runtime_stopped());
  auto answer = co_await done.async_receive(asio::use_awaitable);
  if (!answer) co_return std::unexpected(state::CoreError::runtime_stopped());
  co_return Result<void>{};
}

}  // namespace detail

namespace {

state::CoreError invalid(const common::ValidationError& e) {
  return state::CoreError::invalid(common::fmt_validation_error(e));
}

// Compares ASCII ranges only, so a letter such as "é" fails: its UTF-8 bytes lie outside both
// ranges. Upper case need not be listed because the text is lower-cased first.
constexpr bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr bool is_name_char(char c) { return is_name_start(c) || c == '_' || c == '-'; }

}  // namespace

Result<model::ChannelKind> find_channel(const manager::ClientCore& core, const Uuid& account,
                                        const Uuid& channel) {
  std::optional<model::ChannelKind> kind;
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        if (auto it = s.channels.find(channel); it != s.channels.end()) kind = it->second.kind;
      });
  if (!found) return std::unexpected(std::move(found).error());
  // The account exists but its state holds no such channel; an unknown account has already left
  // with its own error above.
  if (!kind) return std::unexpected(state::CoreError::invalid("unknown channel"));
  return *kind;
}

Result<std::vector<model::rest::PersonView>> resolve_people(const manager::ClientCore& core,
                                                            const Uuid& account,
                                                            std::span<const model::User> users) {
  std::vector<Uuid> ids;
  ids.reserve(users.size());
  for (const auto& u : users) ids.push_back(u.id);
  std::vector<model::rest::PersonView> out;
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        views::RenderContext ctx = views::build_render_context(s, nullptr, ids);
        // Overwrites what the context took from the directory, and has to precede person_view,
        // which is given the context.
        for (const auto& u : users) ctx.user_map.insert_or_assign(u.id, u);
        out.reserve(ids.size());
        for (const auto& id : ids) {
          out.push_back(views::person_view(ctx, id, model::AuthorKind::User, std::nullopt));
        }
      });
  if (!found) return std::unexpected(std::move(found).error());
  return out;
}

// A profile not yet known is a success that holds nullopt, so callers test two levels: the result,
// then the optional inside it.
Result<std::optional<Uuid>> account_own_user_id(const manager::ClientCore& core,
                                                const Uuid& account) {
  std::optional<Uuid> own;
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        if (s.me) own = s.me->user.id;
      });
  if (!found) return std::unexpected(std::move(found).error());
  return own;
}

Result<std::optional<Uuid>> find_dm_channel_with(const manager::ClientCore& core,
                                                 const Uuid& account, const Uuid& user) {
  std::optional<Uuid> dm;
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        // Takes the first match in the map's iteration order; several matching conversations are
        // not ranked. The `return` below leaves only the lambda.
        for (const auto& [id, r] : s.channels) {
          if (r.kind != model::ChannelKind::Dm || r.guest_project) continue;
          if (std::find(r.members.begin(), r.members.end(), user) == r.members.end()) continue;
          dm = id;
          return;
        }
      });
  if (!found) return std::unexpected(std::move(found).error());
  return dm;
}

void request_user_avatars(const manager::ClientCore& core, const Uuid& account,
                          std::span<const Uuid> users) {
  std::vector<std::pair<Uuid, std::string>> wanted;
  std::optional<engine::CommandSender> sender;
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry& entry, const state::AccountState& s) {
        for (const auto& id : users) {
          auto user = s.users.find(id);
          if (user == s.users.end() || !user->second.avatar_url) continue;
          const std::string& url = *user->second.avatar_url;
          if (auto cached = s.avatars.find(id); cached != s.avatars.end() &&
                                                cached->second.first == url) {
            continue;
          }
          // Skips a URL that the state's picture map already holds, whichever user it is wanted
          // for: this test goes by URL, the one above by user.
          if (s.pictures.contains(url)) continue;
          wanted.emplace_back(id, url);
        }
        // Copies the sender so that the command is queued after the locks are released; without a
        // runtime it stays empty and nothing is sent.
        if (entry.runtime) sender = entry.runtime->commands;
      });
  if (!found || wanted.empty() || !sender) return;
  // std::unique drops only neighbouring duplicates, so equal pairs must be brought together first:
  // users B, A, B become A, B, B and then A, B.
  std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first.bytes < b.first.bytes;
    return a.second < b.second;
  });
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  (void)engine::try_send_command(*sender, engine::cmd::LoadAvatars{std::move(wanted)});
}

Result<std::string> normalize_channel_name(std::string_view text) {
  // White space goes before the "#" signs and is not trimmed again after them: " ##Dev " becomes
  // "dev", while "# dev" keeps a leading space and fails the format check below.
  std::string_view name = common::trim_white_space(text);
  while (!name.empty() && name.front() == '#') name.remove_prefix(1);
  std::string lower = common::to_lower(name);
  if (lower.empty()) return std::unexpected(invalid({common::ValidationError::Kind::Empty}));
  // Measured after lower-casing, on the form that is returned, so 80 bytes pass and 81 do not.
  if (lower.size() > 80) {
    return std::unexpected(invalid({common::ValidationError::Kind::TooLong, 80}));
  }
  // front() and begin() + 1 rely on the empty case having returned above. "a-b_2" passes; "-ab"
  // fails on its first character and "a b" on its second.
  const bool ok = is_name_start(lower.front()) &&
                  std::all_of(lower.begin() + 1, lower.end(), [](char c) { return is_name_char(c); });
  if (!ok) return std::unexpected(invalid({common::ValidationError::Kind::InvalidFormat}));
  return lower;
}

Result<std::string> validate_channel_topic(std::string_view text) {
  // The minimum of 0 lets a topic made only of white space pass as an empty one.
  auto checked = common::validate_display_text(common::trim_white_space(text), 0, 250);
  if (!checked) return std::unexpected(invalid(checked.error()));
  return std::string(*checked);
}

std::string channel_path(const Uuid& channel) { return "/channels/" + common::to_string(channel); }

asio::awaitable<Result<void>> reload_channel(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto view = co_await engine::get_json<model::rest::ChannelView>(*api, channel_path(channel));
  if (!view) co_return std::unexpected(std::move(view).error());
  // Without a membership there is no complete record to hand over, so the call succeeds and leaves
  // the runtime as it is.
  if (!view->membership) co_return Result<void>{};
  // Looked up only after the request, so the handle reflects the account as it is now and not as
  // it was before the wait.
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  model::rest::MyChannel mine{std::move(view->channel), std::move(*view->membership)};
  co_return co_await send_channel_to_engine(std::move(*handle), std::move(mine));
}

asio::awaitable<Result<void>> send_channel_to_engine(engine::RuntimeHandle handle,
                                                     model::rest::MyChannel channel) {
  // No structured bindings in coroutines: GCC 12 destroys their objects twice.
  auto oneshot = common::make_oneshot<std::monostate>();
  auto& tx = oneshot.first;
  auto& rx = oneshot.second;
  // The sending end moves into the command while `rx` stays here, which is how the runtime's
  // answer finds its way back to this call.
  engine::EngineCommand command(engine::cmd::ChannelUpdated{
      std::move(channel.channel), std::move(tx), std::move(channel.membership)});
  co_return co_await detail::send_and_wait(handle.commands, std::move(command), std::move(rx));
}

asio::awaitable<Result<model::rest::MyChannel>> request_my_channel(
    engine::ApiClient client, net::http::verb method, std::string path,
    std::optional<std::string> body) {
  net::HttpRequest req{method, engine::api_url(client, path)};
  req.set_header("Accept", "application/json");
  if (body) {
    req.set_header("Content-Type", "application/json");
    req.body = std::move(body);
  }
  engine::apply_auth_headers(client, req);
  auto resp = co_await client.http_client->send(req);
  if (!resp) co_return std::unexpected(state::CoreError::network(resp.error().message));
  // Read before the status is looked at, because error_from_response needs the text of a failed
  // answer too.
  auto text = co_await net::read_body_limited(*resp, engine::kGetJsonLimit);
  if (!text) co_return std::unexpected(state::CoreError::network(net::fmt_account_error(text.error())));
  const unsigned status = resp->status();
  // Redirects and 304 count as failures here too: only 200 to 299 reaches the parser.
  if (status < 200 || status > 299) {
    co_return std::unexpected(engine::error_from_response(static_cast<std::uint16_t>(status), *text));
  }
  auto mine = model::rest::parse_my_channel_json(*text);
  if (!mine) {
    co_return std::unexpected(
        state::CoreError::protocol("REST body: " + codec::fmt_decode_error(mine.error())));
  }
  co_return std::move(*mine);
}

}  // namespace talvenor::features::channels
