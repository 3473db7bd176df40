#pragma once
// Calls: a meeting on the account's meeting server announced in a channel. Starting one gets a
// token from the meeting server, posts a call card through the outbox and, in a dm or group,
// has the runtime ring the other members; answering, declining and cancelling are signals the
// runtime sends over the realtime connection.
//
//   auto started = co_await core_start_call(core, account, channel);
//   // started->url and started->moderator_url go to the page to open; nothing keeps them
//
// Thread rules: coroutines on the core's executor (the runtimes' queues are used only there). No
// lock is held across a suspension. The meeting links are passed on once and never logged.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include "codec/record.hpp"
#include "common/uuid.hpp"
#include "manager/client_core.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::calls {

template <class T>
using CallTask = boost::asio::awaitable<state::Result<T>>;

struct CallStartedView {
  common::Uuid account_id;
  common::Uuid channel_id;
  common::Uuid call_id;
  std::string url;
  std::string moderator_url;
  bool ringing = false;
  friend bool operator==(const CallStartedView&, const CallStartedView&) = default;
};
BOOST_DESCRIBE_STRUCT(CallStartedView, (), (account_id, channel_id, call_id, url, moderator_url,
                                            ringing))

inline constexpr std::string_view kNoMeetServer = "no Meet server for this account";

// The account's identity access token for its linked services.
CallTask<std::string> linked_access_token(const manager::ClientCore& core,
                                          const common::Uuid& account);

CallTask<CallStartedView> core_start_call(std::shared_ptr<manager::ClientCore> core,
                                          common::Uuid account, common::Uuid channel);
CallTask<void> core_answer_call(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                common::Uuid channel, common::Uuid call);
CallTask<void> core_decline_call(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                 common::Uuid channel, common::Uuid call,
                                 std::optional<std::string> reply);
CallTask<void> core_cancel_call(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                common::Uuid channel, common::Uuid call);

}  // namespace talvenor::features::calls

namespace talvenor {
template <>
struct codec::RecordTraits<features::calls::CallStartedView> {
  static constexpr auto spec =
      codec::record_spec("struct CallStartedView", codec::camel_case_keys);
};
}  // namespace talvenor
