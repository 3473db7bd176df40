#pragma once
// The channel browser: one page of the service's channel directory, optionally filtered by a
// search text, each channel marked with whether the user is already in it and the page sorted
// by name (raw UTF-8 bytes, stable).
//
//   auto view = co_await browse_channels(core, account, "x y");   // …&q=x%20y
//   std::string json = write_browse_view(*view);
//
// Thread rules: a coroutine on the core's executor; the account state is read, under its locks,
// only once the page is in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "features/channels/lookups.hpp"

namespace talvenor::features::channels {

inline constexpr std::uint32_t kBrowseLimit = 100;

struct BrowseChannelView {
  Uuid id;
  std::string name;  // empty for a channel without one
  std::optional<std::string> topic;
  std::uint32_t member_count = 0;
  bool archived = false;
  bool is_private = false;
  bool joined = false;
  friend bool operator==(const BrowseChannelView&, const BrowseChannelView&) = default;
};
BOOST_DESCRIBE_STRUCT(BrowseChannelView, (),
                      (id, name, topic, member_count, archived, is_private, joined))

struct BrowseView {
  Uuid account_id;
  std::vector<BrowseChannelView> channels;
  friend bool operator==(const BrowseView&, const BrowseView&) = default;
};
BOOST_DESCRIBE_STRUCT(BrowseView, (), (account_id, channels))

// "/channels/browse?limit=100&archived=true", with "&q=" and the percent-encoded trimmed query
// when it is not blank.
std::string browse_path(std::string_view query);

asio::awaitable<Result<BrowseView>> browse_channels(std::shared_ptr<manager::ClientCore> core,
                                                    Uuid account, std::string query);

std::string write_browse_view(const BrowseView& view);

}  // namespace talvenor::features::channels

namespace talvenor::codec {
template <>
struct RecordTraits<features::channels::BrowseChannelView> {
  static constexpr auto spec =
      record_spec("BrowseChannelView", camel_case_keys,
                  field(&features::channels::BrowseChannelView::is_private).key("private"));
};
template <>
struct RecordTraits<features::channels::BrowseView> {
  static constexpr auto spec = record_spec("BrowseView", camel_case_keys);
};
}  // namespace talvenor::codec
