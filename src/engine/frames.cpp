#include "engine/frames.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "engine/connection.hpp"
#include "engine/catch_up.hpp"
#include "engine/outbox.hpp"
#include "engine/moved.hpp"
#include "engine/sequence.hpp"
#include "engine/user_events.hpp"
#include "views/message_views.hpp"

namespace talvenor::engine {
namespace {

using K = protocol::ServerFrameKind;
using protocol::ErrorCode;
using state::ConnectionState;

constexpr std::size_t kWarmChannels = 10;
constexpr std::int64_t kMaxMicros = std::numeric_limits<std::int64_t>::max();

void log_debug(const Engine& e, std::string_view message, std::string_view key,
               std::string value) {
  common::log_event(common::LogLevel::Debug, "engine", message,
                    {{"account", account_text(e)}, {key, std::move(value)}});
}

state::Result<void> store_batch(Engine& e, std::vector<store::StoreWrite> writes) {
  if (auto done = e.store->apply_writes(std::move(writes)); !done) {
    return std::unexpected(core_error_of(done.error()));
  }
  return {};
}

state::Result<void> store_meta(Engine& e) {
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_account_meta(e.meta));
  return store_batch(e, std::move(writes));
}

std::string company_name(const Engine& e) { return e.meta.me ? e.meta.me->company.name : ""; }
std::optional<Uuid> my_id(const Engine& e) {
  return e.meta.me ? std::optional<Uuid>(e.meta.me->user.id) : std::nullopt;
}

views::PersonView user_view(const Engine& e, const Uuid& user) {
  std::vector<Uuid> ids{user};
  auto ctx = views::render_context_for_account(*e.state, nullptr, ids);
  return views::person_view(ctx, user, model::AuthorKind::User, std::nullopt);
}

// ---- welcome -------------------------------------------------------------------------------

state::Result<void> on_welcome(Engine& e, const protocol::Welcome& w, Instant now) {
  if (e.meta.me && e.meta.me->user.id != w.user_id) {
    // Another user's session must not write into this account: end it as an unauthorized one.
    e.foreign_session = true;
    e.outputs.emplace_back(out::End{SessionUnauthorized{}});
    return std::unexpected(state::CoreError::protocol("welcome for another user"));
  }
  e.foreign_session = false;
  if (e.meta.cell_epoch != 0 && e.meta.cell_epoch != w.cell_epoch) {
    requeue_for_resend(e, e.limits, wall_now(e));
  }
  const auto& limits = w.limits;
  e.meta.cell_epoch = w.cell_epoch;
  e.meta.edit_window_seconds = limits.edit_window_seconds;
  e.meta.team_drive = limits.team_drive.value_or(false);
  std::optional<std::uint8_t> retention;
  if (limits.retention_months) retention = limits.retention_months->months;
  bool retention_changed = e.meta.retention_months != retention;
  e.meta.retention_months = retention;
  e.user_seq_now = w.user_seq_now;
  e.limits = limits;
  {
    std::unique_lock lock(e.state->lock);
    e.state->value.edit_window_seconds = e.meta.edit_window_seconds;
    e.state->value.retention_months = e.meta.retention_months;
    e.state->value.team_drive = e.meta.team_drive;
  }
  if (auto stored = store_meta(e); !stored) return stored;
  if (retention_changed) {
    e.retention_run_at.reset();
    apply_retention_if_due(e, wall_now(e));
  }
  if (!e.meta.me) request_fetch(e, fetch::Me{});
  e.phase = 2;
  e.last_ping_at = now;
  set_connection_state(e, ConnectionState::Syncing);
  return {};
}

// ---- channels.state ------------------------------------------------------------------------

void remove_channel_locked(state::AccountState& s, const Uuid& id) {
  s.channels.erase(id);
  std::erase_if(s.typing, [&](const state::TypingEntry& t) { return t.channel == id; });
}

void show_company_logo(Engine& e) {
  if (!e.meta.me || !e.meta.me->company.logo) return;
  const std::string url = *e.meta.me->company.logo;
  {
    std::shared_lock lock(e.state->lock);
    const auto& s = e.state->value;
    if (s.company_logo && s.company_logo->first == url) return;
    if (s.pictures.contains(url)) return;
  }
  auto cached = e.store->load_image(fmt::format("logo:{}", url));
  if (cached && *cached) {
    auto data_url = to_data_url((*cached)->mime, (*cached)->data);
    {
      std::unique_lock lock(e.state->lock);
      e.state->value.company_logo = std::make_pair(url, std::move(data_url));
    }
    e.images_changed = true;
    return;
  }
  request_fetch(e, fetch::Logo{url});
}

void warm_channels(Engine& e, Instant now) {
  std::vector<Uuid> warm;
  std::vector<Uuid> mentioned;
  {
    std::shared_lock lock(e.state->lock);
    const auto& s = e.state->value;
    std::vector<const store::ChannelRecord*> opened;
    for (const auto& [id, r] : s.channels) {
      if (r.last_opened && s.active_channel != id) opened.push_back(&r);
    }
    std::sort(opened.begin(), opened.end(), [](const auto* a, const auto* b) {
      return std::tie(*b->last_opened, a->id) < std::tie(*a->last_opened, b->id);
    });
    if (opened.size() > kWarmChannels) opened.resize(kWarmChannels);
    for (const auto* r : opened) warm.push_back(r->id);
    for (const auto& [id, r] : s.channels) {
      if (r.mention_count == 0 || s.active_channel == id) continue;
      if (std::find(warm.begin(), warm.end(), id) != warm.end()) continue;
      mentioned.push_back(id);
    }
    if (s.active_channel) warm.insert(warm.begin(), *s.active_channel);
  }
  std::sort(mentioned.begin(), mentioned.end());
  for (const auto& id : warm) request_gap_repair(e, id, now);
  e.catch_up_queue.assign(mentioned.begin(), mentioned.end());
  drain_catch_up_queue(e, now);
  send_channels_warm(e, now);
  send_outbox(e, now);
  set_connection_state(e, ConnectionState::Online);
  push_output(e, event::SidebarChanged{{e.account_id}});
}

state::Result<void> on_channels_state(Engine& e, protocol::ChannelsState& page, Instant now) {
  std::move(page.channels.begin(), page.channels.end(), std::back_inserter(e.channel_state_rows));
  if (page.more) return {};
  auto rows = std::exchange(e.channel_state_rows, {});
  std::unordered_set<Uuid> ids;
  for (const auto& row : rows) ids.insert(row.channel);

  std::vector<store::StoreWrite> writes;
  std::vector<Uuid> to_fetch;
  std::vector<Uuid> to_reload;
  {
    std::unique_lock lock(e.state->lock);
    auto& s = e.state->value;
    std::vector<Uuid> gone;
    for (const auto& [id, r] : s.channels) {
      if (!ids.contains(id)) gone.push_back(id);
    }
    for (const auto& id : gone) {
      remove_channel_locked(s, id);
      writes.emplace_back(store::DeleteChannel{id});
    }
    for (const auto& row : rows) {
      auto it = s.channels.find(row.channel);
      if (it == s.channels.end()) {
        it = s.channels.emplace(row.channel, fresh_channel_record(row.channel)).first;
      }
      auto& r = it->second;
      if ((!r.known || e.resync_required || r.guest_project) &&
          std::find(to_fetch.begin(), to_fetch.end(), row.channel) == to_fetch.end()) {
        to_fetch.push_back(row.channel);
      }
      if (r.seqs.applied > row.last_seq) {
        // The service holds fewer events than this device applied: start over from its count.
        r.seqs.gaps.clear();
        r.seqs.local = r.seqs.applied = row.last_seq;
        r.seqs.floor = 0;
        to_reload.push_back(row.channel);
      }
      r.last_seq = row.last_seq;
      r.last_read_seq = row.last_read_seq;
      r.mention_count = row.mention_count;
      apply_pending_read_to_record(r, e.meta.pending_reads);
      writes.push_back(store::put_channel(r));
    }
  }
  if (e.hello_user_seq == 0 || e.resync_required) {
    e.meta.user_seq =
        e.resync_required ? e.user_seq_now : std::max(e.meta.user_seq, e.user_seq_now);
    e.meta.synced_at = wall_now(e);
    writes.push_back(store::put_account_meta(e.meta));
  }
  if (auto stored = store_batch(e, std::move(writes)); !stored) return stored;
  if (!to_fetch.empty()) request_fetch(e, fetch::Channels{std::move(to_fetch)});
  for (const auto& id : to_reload) request_fetch(e, fetch::Latest{id});
  e.resync_required = false;
  e.phase = 3;
  send_pending_reads(e, now);
  e.presence_dirty = true;
  e.presence_sub_at.reset();
  send_presence_subscription(e, now);
  request_fetch(e, fetch::Saved{});
  request_fetch(e, fetch::Threads{});
  request_fetch(e, fetch::Groups{});
  request_directory_if_due(e, wall_now(e));
  show_company_logo(e);
  warm_channels(e, now);
  return {};
}

// ---- channel events ------------------------------------------------------------------------

state::Result<void> on_channel_events(Engine& e, protocol::ChannelEvents& page, Instant now) {
  std::optional<std::uint64_t> last;
  if (!page.events.empty()) last = page.events.back().seq;
  if (auto applied = apply_channel_seqs(e, page.channel, std::move(page.events), false, now);
      !applied) {
    return applied;
  }
  if (page.more && last) {
    (void)send_request(e, protocol::client::ChannelEventsSince{page.channel, *last, std::nullopt},
                       pending::EventsSince{page.channel});
  } else {
    e.events_since_in_flight.erase(page.channel);
    drain_catch_up_queue(e, now);
  }
  return {};
}

state::Result<void> on_channel_bump(Engine& e, const protocol::ChannelBump& bump, Instant now) {
  std::optional<store::ChannelRecord> changed;
  bool active = false;
  bool missing = false;
  {
    std::unique_lock lock(e.state->lock);
    auto& s = e.state->value;
    active = s.active_channel == bump.channel;
    auto it = s.channels.find(bump.channel);
    if (it == s.channels.end()) {
      missing = true;
    } else if (it->second.last_seq < bump.seq) {
      auto& r = it->second;
      r.last_seq = bump.seq;
      if (bump.mention && r.mention_count != std::numeric_limits<std::uint32_t>::max()) {
        ++r.mention_count;
      }
      changed = r;
    }
  }
  if (missing) {
    request_fetch(e, fetch::Channels{{bump.channel}});
    return {};
  }
  if (!changed) return {};
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_channel(std::move(*changed)));
  if (auto stored = store_batch(e, std::move(writes)); !stored) return stored;
  if (active) request_gap_repair(e, bump.channel, now);
  push_output(e, event::SidebarChanged{{e.account_id}});
  return {};
}

// ---- answers -------------------------------------------------------------------------------

state::Result<void> read_confirmed(Engine& e, const Uuid& read_id, Instant now) {
  if (auto done = confirm_pending_read(e, read_id); !done) return done;
  send_pending_reads(e, now);
  return {};
}

std::optional<Uuid> read_id_of(const std::optional<PendingRequest>& pending) {
  if (!pending) return std::nullopt;
  if (const auto* r = std::get_if<pending::MainRead>(&*pending)) return r->read_id;
  if (const auto* r = std::get_if<pending::ThreadRead>(&*pending)) return r->read_id;
  return std::nullopt;
}

state::Result<void> on_ack(Engine& e, const std::optional<PendingRequest>& pending,
                           const protocol::MessageAck* ack, Instant now) {
  if (!pending) return {};
  if (const auto* send = std::get_if<pending::OutboxSend>(&*pending)) {
    std::optional<protocol::MessageAck> given;
    if (ack) given = *ack;
    return ack_outbox_row(e, send->row, given, now);
  }
  if (ack) return {};
  if (auto read = read_id_of(pending)) return read_confirmed(e, *read, now);
  return {};
}

// ---- presence, typing, calls ---------------------------------------------------------------

void on_presence(Engine& e, std::vector<protocol::Presence> records) {
  auto now = wall_now(e);
  std::vector<views::PresenceView> views;
  views.reserve(records.size());
  for (const auto& p : records) views.push_back(presence_view_of(p, now));
  {
    std::unique_lock lock(e.state->lock);
    for (auto& p : records) {
      Uuid user = p.user;
      e.state->value.presence.insert_or_assign(user, std::move(p));
    }
  }
  push_output(e, event::PresenceChanged{e.account_id, std::move(views)});
}

void on_typing(Engine& e, const protocol::Typing& t, Instant now) {
  {
    std::unique_lock lock(e.state->lock);
    auto& typing = e.state->value.typing;
    std::erase_if(typing, [&](const state::TypingEntry& x) {
      return x.channel == t.channel && x.user == t.user;
    });
    typing.push_back({t.thread_root_seq, now + kTypingFor, t.channel, t.user});
  }
  emit_typing(e, t.channel, t.thread_root_seq);
}

void on_call_ring(Engine& e, const protocol::CallRinging& ring, Instant now) {
  e.incoming_calls.insert_or_assign(ring.call_id, std::make_pair(ring.channel, now + kRingFor));
  push_output(e, event::IncomingCall{e.account_id, company_name(e), ring.channel, ring.call_id,
                                     ring.url, user_view(e, ring.from)});
}

void on_call_update(Engine& e, const protocol::CallUpdate& u, CallEnd end) {
  auto me = my_id(e);
  bool by_me = me && u.user == *me;
  auto ended = [&] {
    push_output(e, event::CallEnded{e.account_id, u.channel, u.call_id, end, user_view(e, u.user),
                                    u.reply});
  };
  bool cancel = end == CallEnd::Cancelled;
  if (e.incoming_calls.contains(u.call_id)) {
    if (cancel || by_me) {
      e.outgoing_rings.erase(u.call_id);
      e.incoming_calls.erase(u.call_id);
      ended();
    } else if (e.outgoing_rings.erase(u.call_id) > 0) {
      ended();
    }
    return;
  }
  bool was_ringing = e.outgoing_rings.erase(u.call_id) > 0;
  if (!cancel && was_ringing && !by_me) ended();
}

// ---- errors --------------------------------------------------------------------------------

bool one_of(ErrorCode code, std::initializer_list<ErrorCode> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::uint64_t retry_after_ms(const protocol::ErrorBody& body) {
  if (!body.details || !body.details->retry_after_ms) return kDefaultRetryAfterMs;
  return *body.details->retry_after_ms;
}

Instant later_by_ms(Instant now, std::uint64_t ms) {
  // Saturate rather than wrap: a huge wait from the service means "not for a long time".
  auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - now).count();
  auto bounded = std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::max<std::int64_t>(cap, 0)));
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(bounded));
}

// True when the pending request settled the error frame.
state::Result<bool> error_for_request(Engine& e, const PendingRequest& pending,
                                      const protocol::ErrorBody& body, Instant now) {
  const ErrorCode code = body.code;
  if (read_id_of(pending)) {
    Uuid channel;
    std::optional<std::uint64_t> root;
    Uuid read_id;
    if (const auto* r = std::get_if<pending::MainRead>(&pending)) {
      channel = r->channel;
      read_id = r->read_id;
    } else {
      const auto& t = std::get<pending::ThreadRead>(pending);
      channel = t.channel;
      root = t.root_seq;
      read_id = t.read_id;
    }
    if (one_of(code, {ErrorCode::RateLimited, ErrorCode::Internal, ErrorCode::UpstreamUnavailable})) {
      e.read_not_before[{channel, root}] = later_by_ms(now, retry_after_ms(body));
      return true;
    }
    if (one_of(code, {ErrorCode::Forbidden, ErrorCode::NotAMember, ErrorCode::NotFound,
                      ErrorCode::ValidationError})) {
      if (auto done = read_confirmed(e, read_id, now); !done) return std::unexpected(done.error());
      return true;
    }
    return false;
  }
  if (const auto* since = std::get_if<pending::EventsSince>(&pending)) {
    e.events_since_in_flight.erase(since->channel);
    if (code == ErrorCode::NotFound) request_fetch(e, fetch::Channels{{since->channel}});
    if (code == ErrorCode::ResyncRequired) request_fetch(e, fetch::Latest{since->channel});
    drain_catch_up_queue(e, now);
    return true;
  }
  if (const auto* send = std::get_if<pending::OutboxSend>(&pending)) {
    if (auto done = fail_outbox_row_after_error(e, *send, body, now); !done) {
      return std::unexpected(done.error());
    }
    return true;
  }
  if (std::holds_alternative<pending::AuthRefresh>(pending)) {
    common::log_event(common::LogLevel::Info, "engine", "auth.refresh refused; retrying later",
                      {{"account", account_text(e)},
                       {"code", std::string(protocol::error_code_text(code))}});
    return true;
  }
  if (const auto* ring = std::get_if<pending::Ring>(&pending)) {
    if (auto it = e.outgoing_rings.find(ring->call); it != e.outgoing_rings.end()) {
      Uuid channel = it->second.first;
      e.outgoing_rings.erase(it);
      push_output(e, event::CallEnded{e.account_id, channel, ring->call, CallEnd::Failed,
                                      std::nullopt, std::nullopt});
    }
    return true;
  }
  return false;  // Ping, PresenceSub
}

state::Result<void> on_error(Engine& e, const protocol::ErrorBody& body,
                             const std::optional<PendingRequest>& pending, Instant now) {
  if (pending) {
    auto settled = error_for_request(e, *pending, body, now);
    if (!settled) return std::unexpected(settled.error());
    if (*settled) return {};
  }
  const auto& details = body.details;
  switch (body.code) {
    case ErrorCode::Unauthorized:
      e.outputs.emplace_back(out::End{SessionUnauthorized{}});
      return {};
    case ErrorCode::SessionExpired:
      e.outputs.emplace_back(out::End{SessionExpired{}});
      return {};
    case ErrorCode::SessionRevoked:
      e.outputs.emplace_back(
          out::End{SessionRevoked{details && details->wipe ? *details->wipe : false}});
      return {};
    case ErrorCode::Moved:
      if (details && details->url) e.outputs.emplace_back(out::End{SessionMoved{*details->url}});
      return {};
    case ErrorCode::ValidationError:
      if (details && details->reason == "client_too_old") {
        e.outputs.emplace_back(out::End{SessionUpdateRequired{}});
        return {};
      }
      break;
    default:
      break;
  }
  log_debug(e, "error frame", "code", std::string(protocol::error_code_text(body.code)));
  return {};
}

}  // namespace

bool answers_request(protocol::ServerFrameKind kind) {
  switch (kind) {
    case K::Ack:
    case K::MsgAck:
    case K::Error:
    case K::Pong:
    case K::ChannelEvents:
    case K::PresenceList:
    case K::AuthRefreshed:
      return true;
    default:
      return false;
  }
}

void emit_typing(Engine& e, const Uuid& channel, std::optional<std::uint64_t> thread_root) {
  std::vector<Uuid> users;
  {
    std::shared_lock lock(e.state->lock);
    for (const auto& t : e.state->value.typing) {
      if (t.channel == channel && t.thread_root_seq == thread_root) users.push_back(t.user);
    }
  }
  auto ctx = views::render_context_for_account(*e.state, nullptr, users);
  views::TypingView view{e.account_id, channel, thread_root, {}};
  for (const auto& u : users) {
    view.users.push_back(views::person_view(ctx, u, model::AuthorKind::User, std::nullopt));
  }
  push_output(e, event::Typing{std::move(view)});
}

state::Result<void> handle_server_frame(Engine& e, protocol::ServerFrame& frame,
                                        std::optional<PendingRequest> pending,
                                        std::uint32_t request_id, Instant now) {
  switch (frame.kind()) {
    case K::Welcome: {
      const auto& w = frame.get<K::Welcome>();
      if (!w) return {};
      return on_welcome(e, *w, now);
    }
    case K::UserEvents:
      for (auto& event : frame.get<K::UserEvents>().events) {
        auto go_on = apply_user_events(e, std::move(event));
        if (!go_on) return std::unexpected(go_on.error());
        if (!*go_on) break;
      }
      return {};
    case K::ResyncRequired:
      e.resync_required = true;
      return {};
    case K::ChannelsState:
      return on_channels_state(e, frame.get<K::ChannelsState>(), now);
    case K::ChannelEvents:
      return on_channel_events(e, frame.get<K::ChannelEvents>(), now);
    case K::ChannelEvent: {
      auto& event = frame.get<K::ChannelEvent>();
      if (!event) return {};
      Uuid channel = event->channel;
      std::vector<protocol::ChannelEvent> one;
      one.push_back(std::move(*event));
      return apply_channel_seqs(e, channel, std::move(one), true, now);
    }
    case K::ChannelBump:
      return on_channel_bump(e, frame.get<K::ChannelBump>(), now);
    case K::UserEvent: {
      auto& event = frame.get<K::UserEvent>();
      if (!event) return {};
      auto applied = apply_user_events(e, std::move(*event));
      if (!applied) return std::unexpected(applied.error());
      return {};
    }
    case K::MsgAck:
      return on_ack(e, pending, &frame.get<K::MsgAck>(), now);
    case K::Ack:
      return on_ack(e, pending, nullptr, now);
    case K::Presence: {
      const auto& p = frame.get<K::Presence>();
      if (!p) return {};
      on_presence(e, {*p});
      return {};
    }
    case K::PresenceList:
      on_presence(e, std::move(frame.get<K::PresenceList>().users));
      return {};
    case K::Typing:
      on_typing(e, frame.get<K::Typing>(), now);
      return {};
    case K::CallRing: {
      const auto& ring = frame.get<K::CallRing>();
      if (ring) on_call_ring(e, *ring, now);
      return {};
    }
    case K::CallAnswer:
    case K::CallDecline:
    case K::CallCancel: {
      const auto& u = frame.kind() == K::CallAnswer    ? frame.get<K::CallAnswer>()
                      : frame.kind() == K::CallDecline ? frame.get<K::CallDecline>()
                                                       : frame.get<K::CallCancel>();
      CallEnd end = frame.kind() == K::CallAnswer    ? CallEnd::Answered
                    : frame.kind() == K::CallDecline ? CallEnd::Declined
                                                     : CallEnd::Cancelled;
      if (u) on_call_update(e, *u, end);
      return {};
    }
    case K::AuthRefreshed:
      return {};
    case K::SessionExpired:
      e.outputs.emplace_back(out::End{SessionExpired{}});
      return {};
    case K::SessionRevoked:
      e.outputs.emplace_back(out::End{SessionRevoked{frame.get<K::SessionRevoked>().wipe}});
      return {};
    case K::Moved: {
      const auto& url = frame.get<K::Moved>().url;
      if (url.empty()) {
        e.outputs.emplace_back(out::End{SessionUnauthorized{}});
      } else {
        e.outputs.emplace_back(out::End{SessionMoved{url}});
      }
      return {};
    }
    case K::Ping:
      e.last_ping_at = now;
      e.outputs.emplace_back(out::Send{protocol::client::Pong{}, request_id});
      return {};
    case K::Pong:
      e.ping_outstanding = 0;
      return {};
    case K::Error: {
      const auto& body = frame.get<K::Error>();
      if (!body) return {};
      return on_error(e, *body, pending, now);
    }
    case K::Unknown:
      log_debug(e, "unknown frame type skipped", "type", frame.unknown_type());
      return {};
  }
  return {};
}

std::vector<EngineOutput> process_server_frame(Engine& e, protocol::ServerFrame& frame,
                                               std::uint32_t request_id, Instant now) {
  // Nothing of a session that another user's welcome opened, or of one that ended, is applied.
  if (e.halted || (e.foreign_session && frame.kind() != K::Welcome)) return take_outputs(e);
  std::optional<PendingRequest> pending;
  if (request_id != 0 && answers_request(frame.kind())) {
    if (auto it = e.pending_requests.find(request_id); it != e.pending_requests.end()) {
      pending = std::move(it->second.request);
      e.pending_requests.erase(it);
    }
  }
  auto handled = handle_server_frame(e, frame, std::move(pending), request_id, now);
  if (!handled) {
    common::log_event(common::LogLevel::Warn, "engine", "frame handling failed",
                      {{"account", account_text(e)},
                       {"error", state::fmt_core_error(handled.error())}});
    if (handled.error().kind == state::CoreError::Kind::Store) {
      e.outputs.emplace_back(out::Close{kCloseNormal});
    }
  }
  return take_outputs(e);
}

}  // namespace talvenor::engine
