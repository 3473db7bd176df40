/*
 * Maps error codes to and from their wire texts and instantiates the MessagePack readers for the
 * error record and its parts. Both directions rely on the enumerators standing in the same order
 * as the text array, because a position in that array is cast straight to a code and back.
 */
#include "protocol/error_body.hpp"

namespace talvenor::protocol {

ErrorCode error_code_from_str(std::string_view text) {
  // The codes are 5 to 20 bytes long; grouping them by length leaves at most three to compare.
  static constexpr auto by_length = [] {
    // A fourth text of one length would find no free slot and silently read as Unknown.
    std::array<std::array<std::int8_t, 3>, 21> table{};
    for (auto& row : table) row = {-1, -1, -1};
    for (std::size_t i = 0; i < kErrorCodeTexts.size(); ++i) {
      auto& row = table[kErrorCodeTexts[i].size()];
      for (auto& slot : row) {
        if (slot < 0) {
          slot = static_cast<std::int8_t>(i);
          break;
        }
      }
    }
    return table;
  }();
  if (text.size() >= by_length.size()) return ErrorCode::Unknown;
  // "CONFLICT" has 8 bytes, so only entries 11 and 17 are compared.
  for (std::int8_t i : by_length[text.size()]) {
    if (i < 0) break;
    if (kErrorCodeTexts[static_cast<std::size_t>(i)] == text) return static_cast<ErrorCode>(i);
  }
  return ErrorCode::Unknown;
}

std::string_view error_code_text(ErrorCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < kErrorCodeTexts.size() ? kErrorCodeTexts[i] : std::string_view("UNKNOWN");
}

codec::Result<std::unique_ptr<ErrorBody>> deserialize_error_body_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::unique_ptr<ErrorBody>>(r);
}

codec::Result<ErrorCode> deserialize_error_code_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<ErrorCode>(r);
}

codec::Result<std::optional<ErrorDetails>> deserialize_opt_error_details_msgpack(
    codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::optional<ErrorDetails>>(r);
}

}  // namespace talvenor::protocol
