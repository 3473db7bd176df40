#pragma once
// An engine over a private in-memory store with a fake clock, for tables of engine steps: the
// store can be told to fail its writes, and the outputs read back as frames and events.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "store/store.hpp"
#include "support/fakes.hpp"

namespace talvenor::engine::testing {

// Forwards to a real store; writes fail while `fail_writes` is set, and non-empty batches are
// counted.
class FaultyStore final : public store::Store {
 public:
  explicit FaultyStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  bool fail_writes = false;
  int batches = 0;

  std::expected<store::AccountMeta, store::StoreError> load_account_meta() override {
    return inner_->load_account_meta();
  }
  std::expected<std::vector<store::ChannelRecord>, store::StoreError> load_channels() override {
    return inner_->load_channels();
  }
  std::expected<std::optional<store::ChannelRecord>, store::StoreError> load_channel(
      const common::Uuid& id) override {
    return inner_->load_channel(id);
  }
  std::expected<void, store::StoreError> apply_writes(std::vector<store::StoreWrite> w) override {
    if (w.empty()) return {};
    if (fail_writes) return std::unexpected(store::StoreError::store("disk I/O error"));
    ++batches;
    return inner_->apply_writes(std::move(w));
  }
  std::expected<std::vector<model::User>, store::StoreError> load_users(
      std::span<const common::Uuid> ids) override {
    return inner_->load_users(ids);
  }
  std::expected<std::vector<model::User>, store::StoreError> search_users(
      std::string_view q, std::uint64_t limit) override {
    return inner_->search_users(q, limit);
  }
  std::expected<std::optional<model::Message>, store::StoreError> load_message(
      const common::Uuid& channel, std::uint64_t seq) override {
    return inner_->load_message(channel, seq);
  }
  std::expected<std::vector<model::Message>, store::StoreError> load_message_window(
      const common::Uuid& channel, store::WindowAnchor anchor, std::uint64_t limit) override {
    return inner_->load_message_window(channel, anchor, limit);
  }
  std::expected<std::vector<model::Message>, store::StoreError> load_thread_replies(
      const common::Uuid& channel, std::uint64_t root, std::uint64_t limit) override {
    return inner_->load_thread_replies(channel, root, limit);
  }
  std::expected<std::optional<model::Message>, store::StoreError> load_latest_message(
      const common::Uuid& channel) override {
    return inner_->load_latest_message(channel);
  }
  std::expected<std::vector<model::Message>, store::StoreError> search_messages(
      std::string_view q, std::uint64_t limit) override {
    return inner_->search_messages(q, limit);
  }
  std::expected<std::vector<store::OutboxRow>, store::StoreError> load_outbox() override {
    return inner_->load_outbox();
  }
  std::expected<std::uint64_t, store::StoreError> prune_store(common::Timestamp a,
                                                              common::Timestamp b) override {
    if (fail_writes) return std::unexpected(store::StoreError::store("disk I/O error"));
    return inner_->prune_store(a, b);
  }
  std::expected<std::uint64_t, store::StoreError> apply_retention(common::Timestamp c) override {
    return inner_->apply_retention(c);
  }
  std::expected<std::optional<store::CachedImage>, store::StoreError> load_image(
      std::string_view key) override {
    return inner_->load_image(key);
  }
  std::expected<void, store::StoreError> store_image(std::string_view key, std::string_view mime,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::uint64_t budget) override {
    return inner_->store_image(key, mime, bytes, budget);
  }

 private:
  std::shared_ptr<store::Store> inner_;
};

inline std::shared_ptr<FaultyStore> memory_store() {
  auto opened = store::open_store_memory();
  EXPECT_TRUE(opened.has_value());
  return std::make_shared<FaultyStore>(std::make_shared<store::SqliteStore>(std::move(*opened)));
}

inline Uuid uuid_of(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

// 2026-12-17T07:00:00Z
inline constexpr std::int64_t kWallStart = 1797490800000000;

class EngineFixture : public ::testing::Test {
 protected:
  asio::io_context io;
  talvenor::testing::FakeClock clock{kWallStart};
  talvenor::testing::FixedRandom random{{0x5A}};
  std::shared_ptr<FaultyStore> store = memory_store();
  std::optional<Engine> engine;
  std::optional<RuntimeHandle> handle;
  Uuid me_id = uuid_of(0xEE);

  void SetUp() override { start({}); }

  void start(std::vector<store::OutboxRow> outbox, store::AccountMeta meta = {}) {
    EngineParts parts;
    parts.meta = std::move(meta);
    parts.outbox = std::move(outbox);
    parts.store = store;
    parts.state = std::make_shared<state::SharedAccountState>();
    parts.config.account_id = uuid_of(0xAA);
    parts.env = RuntimeEnv{io.get_executor(), &clock, &random, {}, {}};
    auto made = make_engine(std::move(parts));
    engine.emplace(std::move(made.first));
    handle.emplace(std::move(made.second));
  }

  Engine& e() { return *engine; }

  void online() { e().phase = 3; }

  // A profile for this user, in the meta and the state.
  void sign_in(model::Role role = model::Role::Member) {
    model::Me me;
    me.user.id = me_id;
    me.user.display_name = "Me Myself";
    me.user.role = role;
    e().meta.me = me;
    std::unique_lock lock(e().state->lock);
    e().state->value.me = me;
  }

  store::ChannelRecord& add_channel(const Uuid& id, model::ChannelKind kind = model::ChannelKind::Public,
                                    bool archived = false) {
    store::ChannelRecord r;
    r.id = id;
    r.kind = kind;
    r.archived = archived;
    r.member_count = 3;
    r.known = true;
    std::unique_lock lock(e().state->lock);
    return e().state->value.channels[id] = r;
  }

  store::ChannelRecord channel(const Uuid& id) {
    std::shared_lock lock(e().state->lock);
    return e().state->value.channels.at(id);
  }

  std::vector<EngineOutput> outputs() { return take_outputs(e()); }

  // The client frames of outputs, by type text.
  static std::vector<std::string> frame_types(const std::vector<EngineOutput>& outputs) {
    std::vector<std::string> out;
    for (const auto& o : outputs) {
      if (auto* s = std::get_if<out::Send>(&o)) {
        out.emplace_back(protocol::client_frame_type(s->frame));
      }
    }
    return out;
  }
  // The events of outputs, by type text.
  static std::vector<std::string> event_types(const std::vector<EngineOutput>& outputs) {
    std::vector<std::string> out;
    for (const auto& o : outputs) {
      if (auto* ev = std::get_if<out::Event>(&o)) out.emplace_back(views::core_event_type(ev->event));
    }
    return out;
  }
  // The client message ids of the msg.send frames of outputs.
  static std::vector<Uuid> sent_ids(const std::vector<EngineOutput>& outputs) {
    std::vector<Uuid> out;
    for (const auto& o : outputs) {
      if (auto* s = std::get_if<out::Send>(&o)) {
        if (auto* m = std::get_if<protocol::client::MsgSend>(&s->frame)) {
          out.push_back(m->client_msg_id);
        }
      }
    }
    return out;
  }

  store::OutboxRow* row(const Uuid& id) {
    for (auto& r : e().outbox) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  std::vector<store::OutboxRow> stored_outbox() {
    auto rows = store->load_outbox();
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::OutboxRow>{};
  }

  void advance(std::chrono::microseconds d) { clock.advance(d); }
};

}  // namespace talvenor::engine::testing
