// The commands about the account and its people: presence watching, images, status and
// do-not-disturb, and calls.

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "engine/connection.hpp"
#include "engine/catch_up.hpp"
#include "engine/fetch_results.hpp"
#include "engine/sequence.hpp"
#include "engine/handlers.hpp"
#include "net/service_url.hpp"

namespace talvenor::engine {

namespace {

// Logs and returns, so the loops below go on with the next image. An image whose cache read failed
// is not fetched either; a fetch follows only a clean miss.
void warn_image_cache(const Engine& e, const store::StoreError& error) {
  common::log_event(common::LogLevel::Warn, "engine", "image cache",
                    {{"account", account_text(e)}, {"error", store::store_error_text(error)}});
}

// Exactly phase 3 counts. handle_typing tests the same value itself, while handle_forget_channel
// already fetches from phase 2 on.
bool online(const Engine& e) { return e.phase == 3; }

// A fixed ASCII list, independent of the locale. It also takes negative char values, for which
// std::isspace is undefined.
bool is_trimmed_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::string> cut_reply_text(std::string_view text, std::size_t max_chars) {
  while (!text.empty() && is_trimmed_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_space(text.back())) text.remove_suffix(1);
  std::size_t chars = 0;
  std::size_t end = 0;
  // Counts characters at their first byte and stops before the one that would exceed the limit.
  // With max_chars 2, "héé" (5 bytes) stops at the second é with end at 3, giving "hé". Trimming
  // came earlier, so a cut can leave a space at the end: "ab cd" cut to 3 gives "ab ".
  while (end < text.size()) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (chars == max_chars) break;
      ++chars;
    }
    ++end;
  }
  // Reached with end at 0 when the text was empty or all spaces, or when max_chars is 0.
  if (end == 0) return std::nullopt;
  return std::string(text.substr(0, end));
}

CoreResult<void> handle_set_watched(Engine& e, cmd::SetWatched c, Instant now) {
  // The new list replaces the old one whole. It must be in place before the subscription is sent,
  // since that call gets nothing but the engine and the time.
  e.watched_users = std::move(c.users);
  e.presence_dirty = true;
  send_presence_subscription(e, now);
  return {};
}

CoreResult<void> handle_load_images(Engine& e, const cmd::LoadImages& c, Instant) {
  for (const auto& url : c.urls) {
    {
      // The lock covers the lookup alone and is released before the store is asked.
      std::shared_lock lock(e.state->lock);
      if (e.state->value.pictures.contains(url)) continue;
    }
    auto cached = e.store->load_image(fmt::format("picture:{}", url));
    if (!cached) {
      warn_image_cache(e, cached.error());
    } else if (*cached) {
      // Unlike an avatar, a cached picture is not copied into the account state here; the flag
      // alone reports it.
      e.images_changed = true;
    } else {
      request_fetch(e, fetch::Picture{url});
    }
  }
  return {};
}

CoreResult<void> handle_load_avatars(Engine& e, const cmd::LoadAvatars& c, Instant) {
  for (const auto& [user, url] : c.avatars) {
    auto cached = e.store->load_image(fmt::format("avatar:{}", url));
    if (!cached) {
      warn_image_cache(e, cached.error());
    } else if (*cached) {
      // The data URL is built before the lock is taken, which keeps the write lock down to one
      // assignment.
      auto text = to_data_url((*cached)->mime, (*cached)->data);
      {
        std::unique_lock lock(e.state->lock);
        // Keyed by user, so a new avatar URL replaces the user's earlier one.
        e.state->value.avatars[user] = {url, std::move(text)};
      }
      e.images_changed = true;
    } else {
      request_fetch(e, fetch::Avatar{url, user});
    }
  }
  return {};
}

CoreResult<void> handle_set_status(Engine& e, const cmd::SetStatus& c, Instant) {
  if (!e.meta.me) return {};
  e.meta.me->user.status = c.status;
  // A copy, because the user goes both into the state's map and, moved, into the store batch.
  model::User user = e.meta.me->user;
  {
    std::unique_lock lock(e.state->lock);
    e.state->value.me = e.meta.me;
    e.state->value.users[user.id] = user;
  }
  std::vector<store::StoreWrite> batch;
  batch.push_back(store::put_account_meta(e.meta));
  batch.push_back(store::StoreWrite(store::PutUsers{{std::move(user)}}));
  if (auto done = store_batch(e, std::move(batch)); !done) return done;
  // Reached only once the store has accepted the batch; after a failure the new status stays in
  // memory without this event.
  push_output(e, views::event::ProfileChanged{{e.account_id}});
  return {};
}

CoreResult<void> handle_set_dnd(Engine& e, const cmd::SetDnd& c, Instant) {
  if (e.meta.me) e.meta.me->dnd_until = c.until;
  {
    std::unique_lock lock(e.state->lock);
    e.state->value.me = e.meta.me;
  }
  if (auto done = store_one(e, store::put_account_meta(e.meta)); !done) return done;
  push_output(e, views::event::ProfileChanged{{e.account_id}});
  push_output(e, views::event::PreferencesChanged{});
  return {};
}

CoreResult<void> handle_ring(Engine& e, const cmd::Ring& c, Instant now) {
  {
    std::shared_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(c.channel);
    bool direct = it != e.state->value.channels.end() &&
                  (it->second.kind == model::ChannelKind::Dm ||
                   it->second.kind == model::ChannelKind::Group);
    // An unknown channel gets this error too. All three checks come before the ring is recorded,
    // so a refused ring leaves no entry behind.
    if (!direct) return std::unexpected(CoreError::invalid("ringing is only for DMs and groups"));
  }
  auto checked = net::check_service_url(c.url);
  if (!checked) return std::unexpected(CoreError::from_account(checked.error()));
  if (!online(e)) return std::unexpected(CoreError::network("not connected"));
  // Recorded before the request goes out, with its deadline 45 seconds from now. Ringing again
  // with the same call id overwrites the entry and restarts that time.
  e.outgoing_rings[c.call] = {c.channel, now + kRingTimeout};
  (void)send_request(e, protocol::client::CallRing{c.channel, c.call, c.url},
                     pending::Ring{c.call, c.channel});
  return {};
}

CoreResult<void> handle_answer_call(Engine& e, const cmd::AnswerCall& c, Instant) {
  // The call is forgotten even when offline; the answer frame is then simply not sent.
  e.incoming_calls.erase(c.call);
  if (online(e)) send_frame(e, protocol::client::CallAnswer{c.channel, c.call});
  return {};
}

CoreResult<void> handle_decline_call(Engine& e, const cmd::DeclineCall& c, Instant) {
  e.incoming_calls.erase(c.call);
  std::optional<std::string> reply;
  // A blank reply text comes back as no value, so the decline goes out without a text.
  if (c.reply_text) reply = cut_reply_text(*c.reply_text, kDeclineReplyChars);
  if (online(e)) send_frame(e, protocol::client::CallDecline{c.channel, c.call, std::move(reply)});
  return {};
}

CoreResult<void> handle_cancel_call(Engine& e, const cmd::CancelCall& c, Instant) {
  // The erase count tells whether this call was still on record. A second cancel finds nothing and
  // sends nothing.
  bool ringing = e.outgoing_rings.erase(c.call) != 0;
  if (ringing && online(e)) send_frame(e, protocol::client::CallCancel{c.channel, c.call});
  return {};
}

}  // namespace talvenor::engine
