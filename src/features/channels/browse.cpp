/*
 * Fetches a page of the directory and joins it with the account's own channels into a view that
 * can be written as JSON. A failure to get the client, the page or the account state ends the
 * coroutine with that error, never with a partial view. The state callback moves the names and
 * topics out of the page, which is not used afterwards.
 */
#include "features/channels/browse.hpp"

#include <algorithm>

#include "common/unicode.hpp"
#include "manager/accounts.hpp"
#include "net/encoding.hpp"

namespace talvenor::features::channels {

std::string browse_path(std::string_view query) {
  std::string path = "/channels/browse?limit=" + std::to_string(kBrowseLimit) + "&archived=true";
  const std::string_view trimmed = common::trim_white_space(query);
  // Encoding keeps a typed "&" or "=" inside the value of q instead of starting another parameter.
  if (!trimmed.empty()) path += "&q=" + net::percent_encode(trimmed);
  return path;
}

asio::awaitable<Result<BrowseView>> browse_channels(std::shared_ptr<manager::ClientCore> core,
                                                    Uuid account, std::string query) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto page = co_await engine::get_json<model::rest::ChannelList>(*api, browse_path(query));
  if (!page) co_return std::unexpected(std::move(page).error());
  BrowseView view{account, {}};
  auto found = detail::with_account_state(
      *core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        view.channels.reserve(page->channels.size());
        for (auto& c : page->channels) {
          const bool joined = s.channels.contains(c.id);
          // The values are matched to the fields by position; the three flags at the end are all
          // bool, so swapping them would still compile.
          view.channels.push_back({c.id, std::move(c.name).value_or(std::string()),
                                   std::move(c.topic), c.member_count, c.archived_at.has_value(),
                                   c.kind == model::ChannelKind::Private, joined});
        }
        std::stable_sort(view.channels.begin(), view.channels.end(),
                         [](const BrowseChannelView& a, const BrowseChannelView& b) {
                           // Bytes are compared, so "Zeta" comes before "alpha", and channels
                           // without a name come first.
                           return a.name < b.name;
                         });
      });
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return view;
}

std::string write_browse_view(const BrowseView& view) {
  std::string out;
  codec::write_json_record(view, out);
  return out;
}

}  // namespace talvenor::features::channels
