/*
 * Derives a channel's details, including what the user may do there, from the account state and
 * writes them as JSON. channel_details_of only reads a state that its caller keeps stable;
 * resolve_channel makes the access checks, runs it inside with_account_state and requests avatars
 * afterwards from its own copy. write_channel_details_view then works on the finished view alone.
 * The smaller writers add one key with its value, so they need an object already open in the
 * JsonWriter.
 */
#include "features/channels/details.hpp"

#include <algorithm>

#include "engine/user_events.hpp"
#include "manager/guest_access.hpp"
#include "views/core_event.hpp"
#include "views/message_views.hpp"

namespace talvenor::features::channels {

std::optional<ChannelDetailsView> channel_details_of(const state::AccountState& s,
                                                     const Uuid& account, const Uuid& channel,
                                                     common::Timestamp now) {
  const auto it = s.channels.find(channel);
  if (it == s.channels.end()) return std::nullopt;
  const store::ChannelRecord& r = it->second;
  // While `me` is not known, `own` is empty and both role flags are false: the user is then not
  // taken out of the member list and gets no admin rights.
  const std::optional<Uuid> own = s.me ? std::optional<Uuid>(s.me->user.id) : std::nullopt;
  const bool admin =
      s.me && (s.me->user.role == model::Role::Owner || s.me->user.role == model::Role::Admin);
  const bool guest = s.me && s.me->user.role == model::Role::Guest;

  views::RenderContext ctx = views::build_render_context(s, &r, r.members);
  ChannelDetailsView d;
  d.account_id = account;
  d.channel_id = channel;
  d.last_seq = r.last_seq;
  // Capped so that the read mark never passes the newest message: last_seq 40 with a local mark of
  // 43 gives 40.
  d.read_through_seq = std::min(r.last_seq, r.seqs.local);
  d.last_read_seq = r.last_read_seq;
  d.kind = r.kind;
  d.label = views::channel_label(r, s);
  d.topic = r.topic;
  d.member_count = r.member_count;
  d.has_guests = r.has_guests;
  d.guest_project = r.guest_project;
  d.notify = r.notify;
  d.muted = r.muted;
  d.archived = r.archived;
  d.role = r.role;
  d.pinned_count = r.pinned_count;
  for (const auto& id : r.members) {
    // The user is left out here but member_count is copied from the record, so the count need not
    // equal the length of `members`.
    if (id == own) continue;
    d.members.push_back(views::person_view(ctx, id, model::AuthorKind::User, std::nullopt));
    // Only members with a presence entry are added, so `presence` can be shorter than `members`
    // and the two must not be paired by index.
    if (auto p = s.presence.find(id); p != s.presence.end()) {
      d.presence.push_back(engine::presence_view_of(p->second, now));
    }
  }
  d.can_create_project = admin && r.kind == model::ChannelKind::Group;
  const bool named = r.kind == model::ChannelKind::Public || r.kind == model::ChannelKind::Private;
  // The order of the cases matters. Guests come first, so a guest with the channel role Manager
  // still gets neither right. A named channel can be managed by an admin or its Manager but not
  // rung; a direct or group conversation can be rung unless it belongs to a guest project, and is
  // never managed.
  if (guest) {
    d.can_manage = d.can_ring = false;
  } else if (named) {
    d.can_manage = admin || r.role == model::ChannelRole::Manager;
    d.can_ring = false;
  } else {
    d.can_manage = false;
    d.can_ring = !r.guest_project;
  }
  return d;
}

Result<ChannelDetailsView> resolve_channel(const manager::ClientCore& core, const Uuid& account,
                                           const Uuid& channel) {
  // Both checks come before the state is read, so a refused caller gets their error and no
  // details.
  if (auto ok = manager::ensure_account_usable(core, account); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  if (auto ok = manager::ensure_guest_channel_access(core, account, channel); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  std::optional<ChannelDetailsView> details;
  // Taken once, so every presence entry is judged against the same moment.
  const common::Timestamp now = core.now();
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        details = channel_details_of(s, account, channel, now);
      });
  if (!found) return std::unexpected(std::move(found).error());
  // Reaching this point means the account was found but the channel was not in its state; `found`
  // above covers the account.
  if (!details) return std::unexpected(state::CoreError::invalid("unknown channel"));
  std::vector<Uuid> ids;
  ids.reserve(details->members.size());
  for (const auto& p : details->members) ids.push_back(p.id);
  request_user_avatars(core, account, ids);
  return std::move(*details);
}

void write_role_entry(codec::JsonWriter& w, model::ChannelRole role) {
  w.key("role");
  // The enum's number is the index into the names, so the table must stay in the order of the
  // enumerators.
  w.string(codec::EnumTraits<model::ChannelRole>::names[static_cast<std::size_t>(role)]);
}

void write_people_entry(codec::JsonWriter& w, std::string_view key,
                        std::span<const model::rest::PersonView> people) {
  w.key(key);
  w.begin_array();
  for (const auto& p : people) views::write_person_view(w, p);
  w.end_array();
}

void write_presence_list_entry(codec::JsonWriter& w, std::string_view key,
                               std::span<const model::rest::PresenceView> presence) {
  w.key(key);
  w.begin_array();
  for (const auto& p : presence) codec::ValueCodec<model::rest::PresenceView>::write_json(w, p);
  w.end_array();
}

// The keys are written by hand, so a field added to ChannelDetailsView does not appear in the JSON
// until it is added here too. An absent topic or guest project leaves its key out rather than
// writing null.
std::string write_channel_details_view(const ChannelDetailsView& d) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("accountId");
  w.uuid(d.account_id);
  w.key("channelId");
  w.uuid(d.channel_id);
  w.key("lastSeq");
  w.uint(d.last_seq);
  w.key("readThroughSeq");
  w.uint(d.read_through_seq);
  w.key("lastReadSeq");
  w.uint(d.last_read_seq);
  model::rest::write_channel_kind_entry(w, "kind", d.kind);
  w.key("label");
  w.string(d.label);
  if (d.topic) {
    w.key("topic");
    w.string(*d.topic);
  }
  w.key("memberCount");
  w.uint(d.member_count);
  w.key("hasGuests");
  w.boolean(d.has_guests);
  if (d.guest_project) {
    w.key("guestProject");
    w.uuid(*d.guest_project);
  }
  w.key("canCreateProject");
  w.boolean(d.can_create_project);
  write_people_entry(w, "members", d.members);
  model::rest::write_notify_level_entry(w, "notify", d.notify);
  w.key("muted");
  w.boolean(d.muted);
  w.key("archived");
  w.boolean(d.archived);
  write_role_entry(w, d.role);
  w.key("canManage");
  w.boolean(d.can_manage);
  w.key("canRing");
  w.boolean(d.can_ring);
  w.key("pinnedCount");
  w.uint(d.pinned_count);
  // An empty presence list drops the key, whereas an empty `members` is still written as [].
  if (!d.presence.empty()) write_presence_list_entry(w, "presence", d.presence);
  w.end_object();
  return out;
}

}  // namespace talvenor::features::channels
