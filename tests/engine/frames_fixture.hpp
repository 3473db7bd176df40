/*
 * Each test gets its engine from SetUp through restart, which reads metadata, outbox and channels
 * from the store and hands them to make_engine with the hooks, the clock and the random source.
 * Store, hooks and clock live as long as the fixture, while a restart replaces the engine and the
 * shared account state, so a test can see what survives a new connection. Tests change engine
 * fields directly and the shared state under its lock. They then turn the engine's queued outputs
 * into typed lists or short strings and compare those.
 */
#pragma once
// An Engine over a private in-memory store whose writes can be made to fail, with hooks that keep
// every message and a fake clock: what the frame, sequence and user-event tests drive.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "engine/sequence.hpp"
#include "store/store.hpp"
#include "support/fakes.hpp"

namespace talvenor::engine::testing {

// The store with a switch that makes every batch fail (reads keep working).
class FlakyStore final : public store::Store {
 public:
  explicit FlakyStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  // Checked by apply_writes and store_image. Loads ignore it, so an engine can still be restarted
  // while it is set.
  bool fail_writes = false;
  // Batches handed to the inner store. One refused by fail_writes is not counted, so with the
  // switch off a count of 0 proves that no batch was attempted.
  int batches = 0;

  store::Result<store::AccountMeta> load_account_meta() override {
    return inner_->load_account_meta();
  }
  store::Result<std::vector<store::ChannelRecord>> load_channels() override {
    return inner_->load_channels();
  }
  store::Result<std::optional<store::ChannelRecord>> load_channel(
      const Uuid& id) override {
    return inner_->load_channel(id);
  }
  store::Result<void> apply_writes(
      std::vector<store::StoreWrite> writes) override {
    // The refusal comes before the count and before the inner store sees the batch, so nothing of
    // it is applied and a later restart reads the state from before the failure.
    if (fail_writes) return std::unexpected(store::StoreError::store("disk I/O error"));
    ++batches;
    return inner_->apply_writes(std::move(writes));
  }
  store::Result<std::vector<model::User>> load_users(
      std::span<const Uuid> ids) override {
    return inner_->load_users(ids);
  }
  store::Result<std::vector<model::User>> search_users(
      std::string_view q, std::uint64_t limit) override {
    return inner_->search_users(q, limit);
  }
  store::Result<std::optional<model::Message>> load_message(
      const Uuid& channel, std::uint64_t seq) override {
    return inner_->load_message(channel, seq);
  }
  store::Result<std::vector<model::Message>> load_message_window(
      const Uuid& channel, store::WindowAnchor anchor, std::uint64_t limit) override {
    return inner_->load_message_window(channel, anchor, limit);
  }
  store::Result<std::vector<model::Message>> load_thread_replies(
      const Uuid& channel, std::uint64_t root, std::uint64_t limit) override {
    return inner_->load_thread_replies(channel, root, limit);
  }
  store::Result<std::optional<model::Message>> load_latest_message(
      const Uuid& channel) override {
    return inner_->load_latest_message(channel);
  }
  store::Result<std::vector<model::Message>> search_messages(
      std::string_view q, std::uint64_t limit) override {
    return inner_->search_messages(q, limit);
  }
  store::Result<std::vector<store::OutboxRow>> load_outbox() override {
    return inner_->load_outbox();
  }
  store::Result<std::uint64_t> prune_store(common::Timestamp a,
                                                              common::Timestamp b) override {
    return inner_->prune_store(a, b);
  }
  store::Result<std::uint64_t> apply_retention(common::Timestamp c) override {
    return inner_->apply_retention(c);
  }
  store::Result<std::optional<store::CachedImage>> load_image(
      std::string_view key) override {
    return inner_->load_image(key);
  }
  store::Result<void> store_image(std::string_view key, std::string_view mime,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::uint64_t budget) override {
    // Fails with the same error as a batch, but images never touch the batch count.
    if (fail_writes) return std::unexpected(store::StoreError::store("disk I/O error"));
    return inner_->store_image(key, mime, bytes, budget);
  }

 private:
  std::shared_ptr<store::Store> inner_;
};

// Keeps messages in the order they arrive. The fixture passes the same object to each engine it
// builds, so the list goes on growing over a restart.
class RecordingHooks final : public RuntimeHooks {
 public:
  std::vector<HookMessage> messages;
  void handle(HookMessage m) override { messages.push_back(std::move(m)); }
};

// n goes into the last byte, so ids made from different n differ. The fixed first byte keeps even
// id_of(0) from being the all-zero id.
inline Uuid id_of(std::uint8_t n) {
  Uuid u;
  u.bytes[0] = 0x10;
  u.bytes[15] = n;
  return u;
}

inline const Uuid kAccount = id_of(0xA0);
inline const Uuid kMe = id_of(0xA1);
inline const Uuid kOther = id_of(0xA2);
inline const Uuid kChannel = id_of(0xC1);
// 2024-03-01T00:00:00Z
inline constexpr std::int64_t kWallStart = 1709251200000000;

// Fills in just what the tests look at: the user id is compared with the one in a welcome, and the
// company name comes back in incoming-call events.
inline model::Me me_record(const Uuid& user = kMe) {
  model::Me me;
  me.user.id = user;
  me.user.display_name = "Me Myself";
  me.company.name = "Acme";
  return me;
}

// Derives id and time from seq. The id keeps only the low eight bits, so seq 4 and seq 260 would
// share one; stay below 256 where ids matter. Byte 1 sets message ids apart from plain id_of
// values with the same n. The time is kWallStart plus seq microseconds, so a higher seq is also
// later.
inline model::Message message(const Uuid& channel, std::uint64_t seq, const Uuid& author,
                              std::string body) {
  model::Message m;
  m.channel = channel;
  m.seq = seq;
  m.id = id_of(static_cast<std::uint8_t>(seq));
  m.id.bytes[1] = 0x77;
  m.author_id = author;
  m.body = std::move(body);
  m.created_at = common::Timestamp{kWallStart + static_cast<std::int64_t>(seq)};
  return m;
}

inline protocol::ChannelEvent new_message_event(model::Message m) {
  protocol::ChannelEvent e;
  e.channel = m.channel;
  e.seq = m.seq;
  e.at = m.created_at;
  // Must come last: the channel, seq and time above are read from m before it is moved into the
  // payload.
  e.event.value.emplace<0>(protocol::MessageNewData{std::move(m)});
  return e;
}

// An event of a kind with no effect of its own, for the sequence bookkeeping alone.
inline protocol::ChannelEvent unknown_event(const Uuid& channel, std::uint64_t seq) {
  protocol::ChannelEvent e;
  e.channel = channel;
  e.seq = seq;
  // Chosen by position in the event variant, so inserting or reordering alternatives there changes
  // what this builds.
  e.event.value.emplace<11>();
  return e;
}

// The engine's environment holds plain pointers to clock and random and an executor of io. These
// are declared before the engine so that they are destroyed after it.
class EngineFixture : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  talvenor::testing::FakeClock clock{kWallStart};
  talvenor::testing::FixedRandom random{{0x42}};
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<FlakyStore> store;
  std::optional<Engine> engine;
  // The same object the engine works on, so take its lock for every access. restart replaces it,
  // and a pointer or reference into the old one then no longer shows what the engine sees.
  std::shared_ptr<state::SharedAccountState> shared;

  void SetUp() override { restart(); }

  // A new engine over the same store, loaded from what it holds (as a new connection task is).
  void restart() {
    // Opened on the first call only. Later calls keep the store and everything written to it,
    // which is what makes a restart resemble a reconnect.
    if (!store) {
      auto opened = store::open_store_memory();
      ASSERT_TRUE(opened.has_value());
      store = std::make_shared<FlakyStore>(
          std::make_shared<store::SqliteStore>(std::move(*opened)));
    }
    EngineParts parts;
    auto meta = store->load_account_meta();
    // A failed assertion leaves restart, not its caller: from SetUp the test body is then skipped,
    // but a test that calls restart itself carries on with the previous engine.
    ASSERT_TRUE(meta.has_value());
    parts.meta = std::move(*meta);
    auto outbox = store->load_outbox();
    ASSERT_TRUE(outbox.has_value());
    parts.outbox = std::move(*outbox);
    parts.state = std::make_shared<state::SharedAccountState>();
    auto channels = store->load_channels();
    ASSERT_TRUE(channels.has_value());
    for (auto& c : *channels) parts.state->value.channels.emplace(c.id, std::move(c));
    parts.state->value.me = parts.meta.me;
    parts.store = store;
    parts.hooks = hooks;
    parts.config.account_id = kAccount;
    parts.env = RuntimeEnv{io.get_executor(), &clock, &random, {}, {}};
    // Copied before parts is moved into make_engine, since the moved-from pointer can't be relied
    // on afterwards.
    shared = parts.state;
    // Destroys the previous engine and builds the new one in its place, so references into the old
    // engine's members are dead from here on.
    engine.emplace(make_engine(std::move(parts)).first);
  }

  Engine& e() { return *engine; }

  // Sets the user in both the engine's metadata and the shared state, which have to agree. Nothing
  // is written to the store, so a restart right afterwards forgets the sign-in.
  void sign_in_as(const Uuid& user = kMe) {
    e().meta.me = me_record(user);
    std::unique_lock lock(shared->lock);
    shared->value.me = e().meta.me;
  }

  // Changes memory only and replaces a record with the same id. A test that later reads the
  // channel from the store must write it there too.
  void put_record(store::ChannelRecord r) {
    std::unique_lock lock(shared->lock);
    shared->value.channels.insert_or_assign(r.id, std::move(r));
  }

  // Returns a copy, so the caller can compare it without the lock. Don't call it while holding the
  // lock, which must not be taken twice by one thread. A channel that is absent throws and so
  // fails the test.
  store::ChannelRecord record(const Uuid& channel = kChannel) {
    std::shared_lock lock(shared->lock);
    return shared->value.channels.at(channel);
  }

  // Takes what has queued up and leaves the queue empty. Tests also call it just to discard
  // outputs of their own setup.
  std::vector<EngineOutput> outputs() { return take_outputs(e()); }

  // Looks inside Event outputs for payloads of type T, in order. It returns copies, so a temporary
  // output list can be passed in.
  template <class T>
  static std::vector<T> events_of(const std::vector<EngineOutput>& outputs) {
    std::vector<T> found;
    for (const auto& o : outputs) {
      if (const auto* ev = std::get_if<out::Event>(&o)) {
        if (const auto* t = std::get_if<T>(&ev->event.value)) found.push_back(*t);
      }
    }
    return found;
  }
  // Matches the output itself rather than an event's payload: out::Send here, event::Typing in
  // events_of.
  template <class T>
  static std::vector<T> items_of(const std::vector<EngineOutput>& outputs) {
    std::vector<T> found;
    for (const auto& o : outputs) {
      if (const auto* t = std::get_if<T>(&o)) found.push_back(*t);
    }
    return found;
  }
  // "Event:sidebarChanged", "Fetch:Channels", "Send:ping", "Close:1000", "Notify", "End:1".
  static std::vector<std::string> kinds(const std::vector<EngineOutput>& outputs) {
    // This vector doesn't hide the namespace out in the branches below, because a name in front of
    // :: is looked up among namespaces and types only.
    std::vector<std::string> out;
    for (const auto& o : outputs) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, out::Event>) {
              out.push_back("Event:" + std::string(views::core_event_type(v.event)));
            } else if constexpr (std::is_same_v<T, out::Fetch>) {
              out.push_back(std::string("Fetch:") + fetch_kind_name(v.kind));
            } else if constexpr (std::is_same_v<T, out::Send>) {
              out.push_back("Send:" + std::string(protocol::client_frame_type(v.frame)));
            } else if constexpr (std::is_same_v<T, out::Close>) {
              out.push_back("Close:" + std::to_string(v.code));
            } else if constexpr (std::is_same_v<T, out::End>) {
              // The number is the position of the reason in its variant. The tests rely on 0 for
              // moved, 1 unauthorized, 2 expired, 3 revoked and 4 client too old, so reordering
              // the variant breaks their expected strings.
              out.push_back("End:" + std::to_string(v.reason.index()));
            } else {
              // Takes whatever is left, so a new output type would also be reported as Notify
              // until it gets a branch of its own.
              out.push_back("Notify");
            }
          },
          o);
    }
    return out;
  }
};

}  // namespace talvenor::engine::testing
