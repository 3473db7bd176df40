/*
 * Reads the answers that carry messages from JSON text and writes single messages back out. The
 * parsers differ only in the record type they name, which selects the traits the codec works from;
 * a failure is returned in the Result.
 */
#include "model/rest/messages.hpp"

#include "model/rest/detail/enum_text.hpp"

namespace talvenor::model::rest {

codec::Result<MessagePage> parse_message_page_json(std::string_view bytes) {
  return codec::parse_json_record<MessagePage>(bytes);
}

codec::Result<ThreadPage> parse_thread_page_json(std::string_view bytes) {
  return codec::parse_json_record<ThreadPage>(bytes);
}

codec::Result<SavedItemList> parse_saved_item_list_json(std::string_view bytes) {
  return codec::parse_json_record<SavedItemList>(bytes);
}

codec::Result<FollowedThreadList> parse_followed_thread_list_json(std::string_view bytes) {
  return codec::parse_json_record<FollowedThreadList>(bytes);
}

codec::Result<PinList> parse_pin_list_json(std::string_view bytes) {
  return codec::parse_json_record<PinList>(bytes);
}

codec::Result<SearchResults> parse_search_results_json(std::string_view bytes) {
  return codec::parse_json_record<SearchResults>(bytes);
}

// The Result lets text that names no AuthorKind be reported instead of turning into a default
// kind.
codec::Result<AuthorKind> author_kind_from_text(std::string_view text) {
  return detail::enum_from_str<AuthorKind>(text);
}

// The text goes into the caller's string, which is not cleared here first.
void write_message_json(const Message& message, std::string& out) {
  codec::write_json_record(message, out);
}

}  // namespace talvenor::model::rest
