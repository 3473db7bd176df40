#pragma once
// What an engine step asks for: every step (a command, a server frame, a fetch result, a tick)
// works on the Engine alone and returns a list of these, which the connection task performs in
// order before it serves its next source.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/uuid.hpp"
#include "model/rest/channels.hpp"
#include "model/rest/me.hpp"
#include "model/rest/messages.hpp"
#include "model/rest/people.hpp"
#include "model/user.hpp"
#include "protocol/client_frames.hpp"
#include "state/account_state.hpp"
#include "state/core_error.hpp"
#include "views/core_event.hpp"

namespace talvenor::engine {

using common::Uuid;

// Why a session ended for good: the runtime hooks read it as it is.
struct SessionMoved {
  std::string url;
  friend bool operator==(const SessionMoved&, const SessionMoved&) = default;
};
struct SessionUnauthorized {
  friend bool operator==(SessionUnauthorized, SessionUnauthorized) = default;
};
struct SessionExpired {
  friend bool operator==(SessionExpired, SessionExpired) = default;
};
struct SessionRevoked {
  bool wipe = false;
  friend bool operator==(SessionRevoked, SessionRevoked) = default;
};
struct SessionUpdateRequired {
  friend bool operator==(SessionUpdateRequired, SessionUpdateRequired) = default;
};
using SessionEnd = std::variant<SessionMoved, SessionUnauthorized, SessionExpired, SessionRevoked,
                                SessionUpdateRequired>;

// What a REST fetch task fetches; the alternatives' names are their display texts.
namespace fetch {
struct Me {
  friend bool operator==(const Me&, const Me&) = default;
};
struct Channels {
  std::vector<Uuid> ids;  // empty: every channel of the user
  friend bool operator==(const Channels&, const Channels&) = default;
};
struct Latest {
  Uuid channel;
  friend bool operator==(const Latest&, const Latest&) = default;
};
struct Before {
  Uuid channel;
  std::uint64_t seq = 0;
  friend bool operator==(const Before&, const Before&) = default;
};
struct Thread {
  Uuid channel;
  std::uint64_t root_seq = 0;
  friend bool operator==(const Thread&, const Thread&) = default;
};
struct User {
  Uuid user;
  friend bool operator==(const User&, const User&) = default;
};
struct Saved {
  friend bool operator==(const Saved&, const Saved&) = default;
};
struct Threads {
  friend bool operator==(const Threads&, const Threads&) = default;
};
struct Avatar {
  std::string url;
  Uuid user;
  friend bool operator==(const Avatar&, const Avatar&) = default;
};
struct Logo {
  std::string url;
  friend bool operator==(const Logo&, const Logo&) = default;
};
struct Picture {
  std::string url;
  friend bool operator==(const Picture&, const Picture&) = default;
};
struct Groups {
  friend bool operator==(const Groups&, const Groups&) = default;
};
struct Directory {
  friend bool operator==(const Directory&, const Directory&) = default;
};
}  // namespace fetch

using FetchKind = std::variant<fetch::Me, fetch::Channels, fetch::Latest, fetch::Before,
                               fetch::Thread, fetch::User, fetch::Saved, fetch::Threads,
                               fetch::Avatar, fetch::Logo, fetch::Picture, fetch::Groups,
                               fetch::Directory>;
const char* fetch_kind_name(const FetchKind& kind);

namespace fetched {
struct Image {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};
}  // namespace fetched

using FetchResult =
    std::variant<model::Me, std::vector<model::rest::MyChannel>, model::rest::MessagePage, model::rest::ThreadPage,
                 model::User, std::vector<model::rest::SavedItem>, std::vector<model::rest::FollowedThread>,
                 std::vector<model::rest::UserGroup>, std::vector<model::User>, fetched::Image,
                 state::CoreError>;

// One item of the internal queue.
struct FetchOutcome {
  FetchKind request;
  std::uint64_t generation = 0;
  FetchResult result;
};

// The events and notifications the runtime hands to the user interface through its hooks: the
// views' own records, so that the hooks pass them on unchanged.
namespace event = views::event;
using views::CallEnd;
using views::CoreEvent;
using views::MessageNotification;
using CoreEventValue = decltype(views::CoreEvent::value);

namespace out {
struct Send {
  protocol::ClientFrame frame;
  std::uint32_t request_id = 0;  // 0: none
};
struct Event {
  CoreEvent event;
};
struct Notify {
  MessageNotification notification;
};
struct Fetch {
  FetchKind kind;
};
struct Close {
  std::uint16_t code = 1000;
};
struct End {
  SessionEnd reason;
};
}  // namespace out

using EngineOutput =
    std::variant<out::Send, out::Event, out::Notify, out::Fetch, out::Close, out::End>;

}  // namespace talvenor::engine
