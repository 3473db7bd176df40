/*
 * Carries out one REST fetch in a detached task and queues its outcome. fetch_spawner starts
 * sync_fetch, which takes a permit, lets perform_fetch turn the request into paths and calls, and
 * sends the result back with the request and generation it was given. REST errors travel as an
 * ordinary result, so the receiver handles them like any other outcome. Requests and results are
 * told apart by variant index, so the numbers here must follow the order of the alternatives.
 */
#include "engine/fetch.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/encoding.hpp"

namespace talvenor::engine {

namespace {

using model::rest::FollowedThreadList;
using model::rest::MyChannelList;
using model::rest::SavedItemList;
using model::rest::UserList;

// Index 10 is the failure alternative; handle_fetch_result tests for the same number.
FetchResult failed(CoreError error) { return FetchResult(std::in_place_index<10>, std::move(error)); }

// The client and seams are held by reference across the suspension, which works because each
// caller awaits at once and keeps them alive. The path is taken by value, so the coroutine owns
// it.
template <class T>
asio::awaitable<Result<T>> get(const ApiClient& api, std::string path, const RestSeams& seams) {
  co_return co_await detail::get_json<T>(api, std::move(path), seams);
}

// The items of a page list, by list type.
auto& items_of(SavedItemList& page) { return page.items; }
auto& items_of(FollowedThreadList& page) { return page.threads; }
auto& items_of(UserList& page) { return page.users; }

// Pages "<base>?limit=200" then "&cursor=…" while `more` allows; the first failure ends it.
template <class List, class More>
asio::awaitable<Result<std::decay_t<decltype(items_of(std::declval<List&>()))>>> collect_pages(
    const ApiClient& api, std::string base, const RestSeams& seams, More more) {
  // Pages gather here; a failure on a later page drops what the earlier ones brought, so a caller
  // gets the whole collected list or an error.
  std::decay_t<decltype(items_of(std::declval<List&>()))> all;
  std::optional<std::string> cursor;
  for (;;) {
    std::string path = base + "?limit=200";
    // Percent-encoding keeps a character such as '&' inside the cursor from starting another query
    // parameter.
    if (cursor) path += "&cursor=" + net::percent_encode(*cursor);
    auto page = co_await get<List>(api, std::move(path), seams);
    if (!page) co_return std::unexpected(std::move(page).error());
    auto& items = items_of(*page);
    all.insert(all.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
    cursor = std::move(page->next_cursor);
    // `more` sees the total with this page already added, so the list can pass a cap by up to one
    // page before the loop stops.
    if (!cursor || !more(all.size())) co_return all;
  }
}

asio::awaitable<Result<std::vector<model::rest::MyChannel>>> fetch_channels(
    const ApiClient& api, const std::vector<Uuid>& ids, const RestSeams& seams) {
  // No ids means the plain channel list in one request, not an empty answer.
  if (ids.empty()) {
    auto list = co_await get<MyChannelList>(api, "/channels", seams);
    if (!list) co_return std::unexpected(std::move(list).error());
    co_return std::move(list->channels);
  }
  std::vector<model::rest::MyChannel> all;
  // Ids go out in chunks of 100, one request after another. With 250 ids the ranges are 0–99,
  // 100–199 and 200–249, and min() keeps the last one inside the list.
  for (std::size_t at = 0; at < ids.size(); at += kChannelIdChunk) {
    std::string path = "/channels?ids=";
    std::size_t end = std::min(ids.size(), at + kChannelIdChunk);
    for (std::size_t i = at; i < end; ++i) {
      // Compared with `at` rather than 0, because each chunk starts a path of its own and its
      // first id takes no comma.
      if (i != at) path += ',';
      path += common::to_string(ids[i]);
    }
    auto list = co_await get<MyChannelList>(api, std::move(path), seams);
    if (!list) co_return std::unexpected(std::move(list).error());
    all.insert(all.end(), std::make_move_iterator(list->channels.begin()),
               std::make_move_iterator(list->channels.end()));
  }
  co_return all;
}

// Shared by avatars, logos and pictures, which differ in the byte limit they pass on. The bytes
// are copied into the vector that the result owns.
asio::awaitable<FetchResult> image(const ApiClient& api, std::string url, std::uint64_t limit) {
  auto got = co_await fetch_image(api, std::move(url), limit);
  if (!got) co_return failed(std::move(got).error());
  fetched::Image out{std::move(got->mime),
                     std::vector<std::uint8_t>(got->bytes.begin(), got->bytes.end())};
  co_return FetchResult(std::in_place_index<9>, std::move(out));
}

// A result from a REST answer: its value in alternative I, or Failed.
template <std::size_t I, class T>
FetchResult answer(Result<T> r) {
  if (!r) return failed(std::move(r).error());
  return FetchResult(std::in_place_index<I>, std::move(*r));
}

}  // namespace

// The send completes once a slot is free. as_tuple delivers the error of a closed channel as a
// value instead of an exception, and that is what turns into false.
asio::awaitable<bool> FetchPermits::acquire() {
  auto [ec] = co_await slots_.async_send(boost::system::error_code{},
                                         asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Taking one message out frees a slot for a waiting acquire. Call it once per successful acquire:
// an extra call would take out the slot of another task and let too many run at once.
void FetchPermits::release() { (void)slots_.try_receive([](boost::system::error_code) {}); }

asio::awaitable<FetchResult> perform_fetch(const ApiClient& api, const FetchKind& kind,
                                           const RestSeams& seams) {
  switch (kind.index()) {
    case 0:
      co_return answer<0>(co_await get<model::Me>(api, "/me", seams));
    case 1:
      co_return answer<1>(co_await fetch_channels(api, std::get<fetch::Channels>(kind).ids, seams));
    case 2: {
      std::string path = messages_path(std::get<fetch::Latest>(kind).channel, kMessagePageSize,
                                       std::nullopt, std::nullopt);
      co_return answer<2>(co_await get<model::rest::MessagePage>(api, std::move(path), seams));
    }
    // Shares result index 2 with the latest page; the receiver tells them apart by the request,
    // which travels back in the outcome.
    case 3: {
      const auto& before = std::get<fetch::Before>(kind);
      std::string path = messages_path(before.channel, kMessagePageSize, before.seq, std::nullopt);
      co_return answer<2>(co_await get<model::rest::MessagePage>(api, std::move(path), seams));
    }
    // One request of up to 200 entries; no cursor is followed for a thread.
    case 4: {
      const auto& thread = std::get<fetch::Thread>(kind);
      std::string path = fmt::format("/channels/{}/threads/{}?limit=200",
                                     common::to_string(thread.channel), thread.root_seq);
      co_return answer<3>(co_await get<model::rest::ThreadPage>(api, std::move(path), seams));
    }
    case 5: {
      std::string path = "/users/" + common::to_string(std::get<fetch::User>(kind).user);
      co_return answer<4>(co_await get<model::User>(api, std::move(path), seams));
    }
    // With full pages of 200, the total after the fourth is 800 and a fifth is asked for; at 1000
    // the test against 999 fails and paging stops, even if a cursor is left.
    case 6:
      co_return answer<5>(co_await collect_pages<SavedItemList>(
          api, "/saved", seams, [](std::size_t n) { return n <= kPagedListCap; }));
    case 7:
      co_return answer<6>(co_await collect_pages<FollowedThreadList>(
          api, "/threads", seams, [](std::size_t n) { return n <= kPagedListCap; }));
    case 8: {
      const auto& avatar = std::get<fetch::Avatar>(kind);
      co_return co_await image(api, avatar.url, kAvatarLimit);
    }
    case 9:
      co_return co_await image(api, std::get<fetch::Logo>(kind).url, kLogoLimit);
    case 10: {
      const auto& url = std::get<fetch::Picture>(kind).url;
      // Pictures come from the service's own media path only; anything else is never asked for.
      if (url.empty() || url.front() != '/') {
        co_return failed(CoreError::invalid("picture outside the media proxy"));
      }
      co_return co_await image(api, url, kPictureLimit);
    }
    case 11: {
      auto list = co_await get<model::rest::UserGroupList>(api, "/user-groups", seams);
      if (!list) co_return failed(std::move(list).error());
      co_return FetchResult(std::in_place_index<7>, std::move(list->groups));
    }
    // The remaining request kind is the user directory. Paging stops once 20000 is reached, and
    // the resize trims an overshoot: 19,950 users plus a page of 200 make 20,150, cut to 20,000.
    default: {
      auto users = co_await collect_pages<UserList>(
          api, "/users", seams, [](std::size_t n) { return n < kDirectoryCap; });
      if (users && users->size() > kDirectoryCap) users->resize(kDirectoryCap);
      co_return answer<8>(std::move(users));
    }
  }
}

asio::awaitable<void> sync_fetch(ApiClient api, FetchKind kind, std::uint64_t generation,
                                 QueueSender<FetchOutcome> internal,
                                 std::shared_ptr<FetchPermits> permits, RestSeams seams) {
  // A refused permit ends the task with no outcome and, since the guard below does not exist yet,
  // without giving back a slot it never had.
  bool permitted = co_await permits->acquire();
  if (!permitted) co_return;
  // The permit goes back however the task ends, the outcome queued or dropped.
  struct Release {
    FetchPermits& permits;
    ~Release() { permits.release(); }
  } release{*permits};
  // `kind` is lent to perform_fetch by reference and may be moved into the outcome only after that
  // has finished. The permit is held until the send below ends too, so a task waiting to queue its
  // outcome still counts against the limit.
  FetchResult result = co_await perform_fetch(api, kind, seams);
  FetchOutcome outcome{std::move(kind), generation, std::move(result)};
  (void)co_await internal.send(std::move(outcome));
}

FetchSpawner fetch_spawner(asio::any_io_executor executor, std::shared_ptr<FetchPermits> permits,
                           RestSeams seams) {
  return [executor = std::move(executor), permits = std::move(permits), seams = std::move(seams)](
             const ApiClient& api, FetchKind kind, std::uint64_t generation,
             QueueSender<FetchOutcome> internal) {
    // The task is detached, so nobody waits for it or keeps its arguments alive: sync_fetch takes
    // them by value, and the client is copied during this call, before the spawner returns.
    asio::co_spawn(executor,
                   sync_fetch(api, std::move(kind), generation, std::move(internal), permits, seams),
                   asio::detached);
  };
}

}  // namespace talvenor::engine
