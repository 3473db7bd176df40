#pragma once
// What both searches answer the user interface: one page of hits, each with its channel, author,
// time and a snippet whose matching words are highlighted. The local search (core_search) and
// the server search (core_search_server) build the same record and differ only in `source`.
//
//   auto runs = search_snippet("Hello world, hello again", "hello");
//   // Hello (highlighted), " world, ", hello (highlighted), " again"
//
// Thread rules: pure functions; build_search_hit_views reads the account state its caller holds
// (or a snapshot of it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/rest/messages.hpp"
#include "model/rest/ui.hpp"

namespace talvenor::features::messages {

struct SnippetRun {
  std::string text;
  bool highlight = false;
  friend bool operator==(const SnippetRun&, const SnippetRun&) = default;
};
BOOST_DESCRIBE_STRUCT(SnippetRun, (), (text, highlight))

struct SearchHitView {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::string channel_label;  // empty when the channel is not held or has no label
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> thread_root_seq;
  model::rest::PersonView author;
  common::Timestamp at;
  std::vector<SnippetRun> snippet;
  friend bool operator==(const SearchHitView&, const SearchHitView&) = default;
};
BOOST_DESCRIBE_STRUCT(SearchHitView, (),
                      (account_id, channel_id, channel_label, seq, thread_root_seq, author, at,
                       snippet))

struct SearchResultsView {
  std::string query;   // as the user typed it
  std::string source;  // "server" or "local"
  std::vector<SearchHitView> hits;
  bool has_more = false;
  friend bool operator==(const SearchResultsView&, const SearchResultsView&) = default;
};
BOOST_DESCRIBE_STRUCT(SearchResultsView, (), (query, source, hits, has_more))

// Up to 160 bytes of the text around the first match, the query's words highlighted where they
// begin a word; "…" marks text cut off at either end.
std::vector<SnippetRun> search_snippet(std::string_view text, std::string_view query);

std::string serialize_search_results(const SearchResultsView& results);

}  // namespace talvenor::features::messages

namespace talvenor::codec {
template <>
struct RecordTraits<features::messages::SnippetRun> {
  static constexpr auto spec = record_spec("SnippetRun", camel_case_keys);
};
template <>
struct RecordTraits<features::messages::SearchHitView> {
  static constexpr auto spec = record_spec("SearchHitView", camel_case_keys);
};
template <>
struct RecordTraits<features::messages::SearchResultsView> {
  static constexpr auto spec = record_spec("SearchResultsView", camel_case_keys);
};
}  // namespace talvenor::codec
