/*
 * Defines the records for answers built around messages and tells the codec how to read and write
 * them. Most are plain structs whose member list comes from BOOST_DESCRIBE_STRUCT and whose
 * optional members are marked in RecordTraits. HighlightPair is the exception: it travels as a
 * bare pair of numbers, so it has a hand-written ValueCodec and no description. List records wrap
 * their entries in a vector, and those read page by page also carry a cursor for the next request.
 */
#pragma once
// The answers that carry messages: history pages, threads, saved items, followed threads, pins and
// search hits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/message.hpp"

namespace talvenor::model::rest {

// A history page can continue in both directions, so it has one flag for each side instead of a
// cursor.
struct MessagePage {
  std::vector<Message> messages;
  bool has_more_before = false;
  bool has_more_after = false;
  // Compares member by member, so the same messages in another order make the pages unequal.
  friend bool operator==(const MessagePage&, const MessagePage&) = default;
};
BOOST_DESCRIBE_STRUCT(MessagePage, (), (messages, has_more_before, has_more_after))

struct ThreadPage {
  // Held apart from the replies and not optional, so code that counts replies.size() does not
  // count the root.
  Message root;
  std::vector<Message> replies;
  bool has_more = false;
  friend bool operator==(const ThreadPage&, const ThreadPage&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadPage, (), (root, replies, has_more))

struct SavedItem {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::optional<common::Timestamp> remind_at;
  common::Timestamp created_at;
  // May be empty; channel and seq still identify the saved item then.
  std::optional<Message> message;
  friend bool operator==(const SavedItem&, const SavedItem&) = default;
};
BOOST_DESCRIBE_STRUCT(SavedItem, (), (channel, seq, remind_at, created_at, message))

struct SavedItemList {
  std::vector<SavedItem> items;
  // Opaque text to hand to CursorPaging, which encodes it for the next path; empty ends the
  // paging.
  std::optional<std::string> next_cursor;
  friend bool operator==(const SavedItemList&, const SavedItemList&) = default;
};
BOOST_DESCRIBE_STRUCT(SavedItemList, (), (items, next_cursor))

struct FollowedThread {
  common::Uuid channel;
  std::uint64_t root_seq = 0;
  std::uint64_t last_read_seq = 0;
  std::uint32_t reply_count = 0;
  // Empty when the answer gives no last reply; reply_count is a separate value and is not derived
  // from it.
  std::optional<common::Timestamp> last_reply_at;
  friend bool operator==(const FollowedThread&, const FollowedThread&) = default;
};
BOOST_DESCRIBE_STRUCT(FollowedThread, (),
                      (channel, root_seq, last_read_seq, reply_count, last_reply_at))

struct FollowedThreadList {
  std::vector<FollowedThread> threads;
  std::optional<std::string> next_cursor;
  friend bool operator==(const FollowedThreadList&, const FollowedThreadList&) = default;
};
BOOST_DESCRIBE_STRUCT(FollowedThreadList, (), (threads, next_cursor))

struct Pin {
  Message message;
  common::Uuid pinned_by;
  common::Timestamp pinned_at;
  friend bool operator==(const Pin&, const Pin&) = default;
};
BOOST_DESCRIBE_STRUCT(Pin, (), (message, pinned_by, pinned_at))

struct PinList {
  std::vector<Pin> pins;
  friend bool operator==(const PinList&, const PinList&) = default;
};
BOOST_DESCRIBE_STRUCT(PinList, (), (pins))

// Two offsets into the hit's body; read from a two-element array only.
struct HighlightPair {
  // The place in the array gives the meaning: the first number is start, the second end.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const HighlightPair&, const HighlightPair&) = default;
};

struct SearchHit {
  Message message;
  // A hit can carry several ranges, or none, in the order received.
  std::vector<HighlightPair> highlights;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};
BOOST_DESCRIBE_STRUCT(SearchHit, (), (message, highlights))

struct SearchResults {
  std::vector<SearchHit> hits;
  std::optional<std::string> next_cursor;
  friend bool operator==(const SearchResults&, const SearchResults&) = default;
};
BOOST_DESCRIBE_STRUCT(SearchResults, (), (hits, next_cursor))

codec::Result<MessagePage> parse_message_page_json(std::string_view bytes);
codec::Result<ThreadPage> parse_thread_page_json(std::string_view bytes);
codec::Result<SavedItemList> parse_saved_item_list_json(std::string_view bytes);
codec::Result<FollowedThreadList> parse_followed_thread_list_json(std::string_view bytes);
codec::Result<PinList> parse_pin_list_json(std::string_view bytes);
codec::Result<SearchResults> parse_search_results_json(std::string_view bytes);

codec::Result<AuthorKind> author_kind_from_text(std::string_view text);

// One message as a JSON object (the channel export).
void write_message_json(const Message& message, std::string& out);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
// Without this specialization the pair would need a record description and named keys; here [4,9]
// reads as start 4 and end 9, and is written back the same way.
template <>
struct ValueCodec<model::rest::HighlightPair> {
  // Works with any source that offers the list operations used below. On failure out may be half
  // filled: for [4], start is already 4 when the missing second element is found.
  template <class Src>
  static Status read(Src& s, model::rest::HighlightPair& out) {
    Open o = TV_TRY(s.open_list());
    // Pointers in wire order let one loop fill both members; this order has to match the one in
    // write_json.
    std::uint32_t* parts[] = {&out.start, &out.end};
    for (std::size_t i = 0; i < 2; ++i) {
      // A list that ends early is reported with the number of elements found, which is i: 0 for []
      // and 1 for [4]. The source adds the position to the error.
      if (!TV_TRY(s.next_element(o)))
        return std::unexpected(s.positioned(invalid_length(i, "a tuple of size 2")));
      TV_TRY(read_value(s, *parts[i]));
    }
    // The loop stops after two elements without looking further, so the end of the list is dealt
    // with here, before it is closed.
    TV_TRY(s.finish_array_record(o, 2));
    return s.close(o);
  }
  // Writes both numbers even when they are 0, since read accepts no shorter list.
  static void write_json(JsonWriter& w, const model::rest::HighlightPair& p) {
    w.begin_array();
    w.uint(p.start);
    w.uint(p.end);
    w.end_array();
  }
};
template <>
struct RecordTraits<model::rest::MessagePage> {
  static constexpr auto spec = record_spec("MessagePage");
};
template <>
struct RecordTraits<model::rest::ThreadPage> {
  static constexpr auto spec = record_spec("ThreadPage");
};
// Both marked members may be missing from a saved item: one without a reminder, or one that comes
// without its message.
template <>
struct RecordTraits<model::rest::SavedItem> {
  static constexpr auto spec =
      record_spec("SavedItem", optional(&model::rest::SavedItem::remind_at),
                  optional(&model::rest::SavedItem::message));
};
template <>
struct RecordTraits<model::rest::SavedItemList> {
  static constexpr auto spec =
      record_spec("SavedItemList", optional(&model::rest::SavedItemList::next_cursor));
};
template <>
struct RecordTraits<model::rest::FollowedThread> {
  static constexpr auto spec =
      record_spec("FollowedThread", optional(&model::rest::FollowedThread::last_reply_at));
};
template <>
struct RecordTraits<model::rest::FollowedThreadList> {
  static constexpr auto spec =
      record_spec("FollowedThreadList", optional(&model::rest::FollowedThreadList::next_cursor));
};
template <>
struct RecordTraits<model::rest::Pin> {
  static constexpr auto spec = record_spec("Pin");
};
template <>
struct RecordTraits<model::rest::PinList> {
  static constexpr auto spec = record_spec("PinList");
};
// The highlights are read element by element through the ValueCodec above, which therefore has to
// be declared before this record is used.
template <>
struct RecordTraits<model::rest::SearchHit> {
  static constexpr auto spec = record_spec("SearchHit");
};
template <>
struct RecordTraits<model::rest::SearchResults> {
  static constexpr auto spec =
      record_spec("SearchResults", optional(&model::rest::SearchResults::next_cursor));
};
}  // namespace talvenor::codec
