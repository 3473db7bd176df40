/*
 * Gives the view tests one small, fixed world whose parts fit together. The ids exist as literals
 * for pasting into bodies and expected JSON, and as parsed constants for records. account_state()
 * is built from them, general_record() copies its channel, and message() places a message in that
 * same channel, so a message, a record and a context made from the state agree. The JSON helpers
 * run the real writers into a string. FileStore opens a database in its own directory and moves it
 * into CountingStore, which forwards each call and notes the user and image lookups on the way.
 */
#pragma once
// Shared pieces of the view tests: fixed ids, an account state built in memory, a store on a
// temporary file behind a wrapper that counts (and can fail) the lookups the builders make, and
// the compact JSON of records.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "state/account_state.hpp"
#include "store/store.hpp"
#include "store/support.hpp"
#include "views/message_views.hpp"

namespace talvenor::views::testing {

// The text must be a valid UUID, as the parse result is dereferenced without a check. That suits
// the literals below.
inline common::Uuid id_of(std::string_view text) { return *common::parse_uuid(text); }

// These are macros and not constants because the tests join them with neighbouring literals, as in
// "<@" ANA_ID ">", which the language allows for literals only.
#define ME_ID "0e000000-0000-7000-8000-00000000000a"
#define ANA_ID "a1000000-0000-7000-8000-0000000000a1"
#define BOB_ID "b1000000-0000-7000-8000-0000000000b1"
#define BOT_ID "c1000000-0000-7000-8000-0000000000c1"
#define GENERAL_ID "c0000001-0000-7000-8000-00000000c001"
#define DM_ID "c0000002-0000-7000-8000-00000000c002"
#define DEVS_ID "d0000001-0000-7000-8000-00000000d001"
#define OPS_ID "d0000002-0000-7000-8000-00000000d002"
#define MSG_ID "e0000001-0000-7000-8000-00000000e001"
// Belongs to no user, channel or group of account_state(), so a mention of it stays unresolved.
// Tests also use it where any fixed id will do.
#define NOBODY_ID "fedcba98-0000-7000-8000-000000000000"

// Being inline, each constant is one object shared by the test files that include this header.
inline const common::Uuid kMe = id_of(ME_ID);
inline const common::Uuid kAna = id_of(ANA_ID);
inline const common::Uuid kBob = id_of(BOB_ID);
inline const common::Uuid kBot = id_of(BOT_ID);
inline const common::Uuid kGeneral = id_of(GENERAL_ID);
inline const common::Uuid kDm = id_of(DM_ID);
inline const common::Uuid kDevs = id_of(DEVS_ID);
inline const common::Uuid kOps = id_of(OPS_ID);
inline const common::Uuid kMsg = id_of(MSG_ID);
inline const common::Uuid kNobody = id_of(NOBODY_ID);

// 2024-05-01T08:00:00Z
inline constexpr common::Timestamp kT0{1714550400000000};
// Timestamps count microseconds, so at(90) is kT0 plus 90000000, or 08:01:30. A negative offset
// gives a time before kT0: at(-3600) is 07:00:00.
inline common::Timestamp at(std::int64_t seconds) { return {kT0.micros + seconds * 1000000}; }

inline model::User user(const common::Uuid& id, std::string name,
                        model::Role role = model::Role::Member) {
  model::User u;
  u.id = id;
  u.display_name = std::move(name);
  u.email = u.display_name + "@example.org";
  u.role = role;
  u.enabled = true;
  return u;
}

// Me ("Me Myself", member, keyword "Deploy"), Ana, Bob (a guest), the channel #general (the user
// a member), a direct conversation with Ana, the groups @devs (with the user) and @ops (without).
inline state::AccountState account_state() {
  state::AccountState s;
  model::Me me;
  me.user = user(kMe, "Me Myself");
  me.prefs.keywords = {"Deploy"};
  s.me = me;
  // The user is in the general user map as well as in s.me, so lookups by id find them like anyone
  // else.
  s.users.emplace(kMe, me.user);
  s.users.emplace(kAna, user(kAna, "Ana"));
  s.users.emplace(kBob, user(kBob, "Bob", model::Role::Guest));
  store::ChannelRecord general;
  general.id = kGeneral;
  general.kind = model::ChannelKind::Public;
  general.name = "general";
  general.members = {kMe, kAna, kBob};
  general.role = model::ChannelRole::Member;
  s.channels.emplace(kGeneral, general);
  // The direct conversation is given no name and no role here; both stay at the record's defaults.
  store::ChannelRecord dm;
  dm.id = kDm;
  dm.kind = model::ChannelKind::Dm;
  dm.members = {kMe, kAna};
  s.channels.emplace(kDm, dm);
  s.user_groups = {{kDevs, "devs", "Developers", {kAna, kMe}}, {kOps, "ops", "Operations", {kBob}}};
  // The bot is known in #general only, so resolving a mention of it needs that channel's context.
  s.channel_bots[kGeneral] = {{kBot, "Builder"}};
  // Ana is the one user with an avatar. The data URL, not the web address, is what the views give
  // as avatarUrl.
  s.avatars[kAna] = {"https://img.example/ana.png", "data:image/png;base64,QQ=="};
  return s;
}

inline store::ChannelRecord general_record(model::ChannelRole role = model::ChannelRole::Member) {
  // auto makes a copy here, which is needed: the state is a temporary that ends with this
  // statement, and a reference into it would dangle.
  auto r = account_state().channels.at(kGeneral);
  r.role = role;
  return r;
}

// Each message gets the same channel, seq 7 and id. A test that needs two must give the second its
// own seq and id.
inline model::Message message(const common::Uuid& author, std::string body,
                              common::Timestamp created = kT0) {
  model::Message m;
  m.channel = kGeneral;
  m.seq = 7;
  m.id = kMsg;
  m.author_id = author;
  m.body = std::move(body);
  m.created_at = created;
  return m;
}

inline std::string json_of(const MessageView& v) { return message_view_json(v); }

// Gives a bare array, because write_blocks writes a value without a key.
inline std::string blocks_json(const std::vector<BlockView>& blocks) {
  std::string out;
  codec::JsonWriter w(out);
  write_blocks(w, blocks);
  return out;
}

// write_cards_entry writes a key with its value, so an object must be open around it, unlike in
// blocks_json.
inline std::string cards_json(const std::vector<CardView>& cards) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  write_cards_entry(w, cards);
  w.end_object();
  return out;
}

using store::testing::TempDir;

// The real store on a file, with the user and image lookups counted; `fail_users` makes the user
// lookup answer that error instead.
class CountingStore final : public store::Store {
 public:
  // The opened store is taken over by value and moved in, so this wrapper owns it.
  explicit CountingStore(store::SqliteStore inner) : inner_(std::move(inner)) {}

  // One entry per call in call order, repeats included, so a test can tell a second lookup of the
  // same image.
  std::vector<std::string> image_keys;
  // One inner list per call, so both the number of lookups and the ids asked for in each can be
  // checked.
  std::vector<std::vector<common::Uuid>> user_lookups;
  // Stays in force for each later load_users until a test resets it. search_users is not affected.
  std::optional<store::StoreError> fail_users;

  store::Result<store::AccountMeta> load_account_meta() override {
    return inner_.load_account_meta();
  }
  store::Result<std::vector<store::ChannelRecord>> load_channels() override {
    return inner_.load_channels();
  }
  store::Result<std::optional<store::ChannelRecord>> load_channel(const common::Uuid& id) override {
    return inner_.load_channel(id);
  }
  store::Result<void> apply_writes(std::vector<store::StoreWrite> writes) override {
    return inner_.apply_writes(std::move(writes));
  }
  store::Result<std::vector<model::User>> load_users(std::span<const common::Uuid> ids) override {
    // The call is noted before the error is returned, so a failed lookup counts too. The ids are
    // copied because a span does not own them.
    user_lookups.emplace_back(ids.begin(), ids.end());
    if (fail_users) return std::unexpected(*fail_users);
    return inner_.load_users(ids);
  }
  store::Result<std::vector<model::User>> search_users(std::string_view query,
                                                       std::uint64_t limit) override {
    return inner_.search_users(query, limit);
  }
  store::Result<std::optional<model::Message>> load_message(const common::Uuid& channel,
                                                            std::uint64_t seq) override {
    return inner_.load_message(channel, seq);
  }
  store::Result<std::vector<model::Message>> load_message_window(const common::Uuid& channel,
                                                                 store::WindowAnchor anchor,
                                                                 std::uint64_t limit) override {
    return inner_.load_message_window(channel, anchor, limit);
  }
  store::Result<std::vector<model::Message>> load_thread_replies(const common::Uuid& channel,
                                                                 std::uint64_t root_seq,
                                                                 std::uint64_t limit) override {
    return inner_.load_thread_replies(channel, root_seq, limit);
  }
  store::Result<std::optional<model::Message>> load_latest_message(
      const common::Uuid& channel) override {
    return inner_.load_latest_message(channel);
  }
  store::Result<std::vector<model::Message>> search_messages(std::string_view query,
                                                             std::uint64_t limit) override {
    return inner_.search_messages(query, limit);
  }
  store::Result<std::vector<store::OutboxRow>> load_outbox() override {
    return inner_.load_outbox();
  }
  store::Result<std::uint64_t> prune_store(common::Timestamp outbox_cutoff,
                                           common::Timestamp message_cutoff) override {
    return inner_.prune_store(outbox_cutoff, message_cutoff);
  }
  store::Result<std::uint64_t> apply_retention(common::Timestamp cutoff) override {
    return inner_.apply_retention(cutoff);
  }
  store::Result<std::optional<store::CachedImage>> load_image(std::string_view key) override {
    // The key is copied into a string, since the view passed in may not outlive the call.
    image_keys.emplace_back(key);
    return inner_.load_image(key);
  }
  store::Result<void> store_image(std::string_view key, std::string_view mime,
                                  std::span<const std::uint8_t> bytes,
                                  std::uint64_t budget) override {
    return inner_.store_image(key, mime, bytes, budget);
  }

 private:
  store::SqliteStore inner_;
};

// A fresh store on a file of its own directory.
struct FileStore {
  // Must stay declared before the store: members are destroyed in reverse order, so the store goes
  // first and its database file is no longer in use when the directory object is destroyed.
  TempDir dir;
  // A pointer, because CountingStore can only be made from an opened store, and that exists only
  // once the constructor body runs.
  std::unique_ptr<CountingStore> store;
  FileStore() {
    auto opened = store::open_store_file(dir.path() / "account.db");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    store = std::make_unique<CountingStore>(std::move(*opened));
  }
};

}  // namespace talvenor::views::testing
