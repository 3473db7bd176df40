#pragma once
// An engine over a private in-memory store with a fake clock, for tables of command handlers and
// outbox steps: the frame tests' store that can fail its writes, and the outputs read back as
// frames and events.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "engine/frames_fixture.hpp"
#include "store/store.hpp"
#include "support/fakes.hpp"

namespace talvenor::engine::testing {

inline std::shared_ptr<FlakyStore> memory_store() {
  auto opened = store::open_store_memory();
  EXPECT_TRUE(opened.has_value());
  return std::make_shared<FlakyStore>(std::make_shared<store::SqliteStore>(std::move(*opened)));
}

inline Uuid uuid_of(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

class CommandFixture : public ::testing::Test {
 protected:
  asio::io_context io;
  talvenor::testing::FakeClock clock{kWallStart};
  talvenor::testing::FixedRandom random{{0x5A}};
  std::shared_ptr<FlakyStore> store = memory_store();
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
    // As a profile fetch does, the user is in the directory too.
    e().state->value.users.insert_or_assign(me.user.id, me.user);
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
  static std::vector<views::event::MessagesChanged> messages_changed(
      const std::vector<EngineOutput>& outputs) {
    std::vector<views::event::MessagesChanged> out;
    for (const auto& o : outputs) {
      if (auto* ev = std::get_if<out::Event>(&o)) {
        if (auto* m = std::get_if<views::event::MessagesChanged>(&ev->event.value)) out.push_back(*m);
      }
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
