// Decodes arbitrary bytes as each kind of stored row; a row that decodes must encode and decode
// back to the same record.

#include <cstdint>
#include <cstdlib>

#include "store/rows.hpp"

namespace {

using namespace talvenor::store;

RowBytes bytes_of(const std::string& s) {
  return RowBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

template <class T, class Decode, class Encode>
void round_trip(RowBytes data, Decode decode, Encode encode) {
  auto first = decode(data);
  if (!first) return;
  auto bytes = encode(*first);
  if (!bytes) std::abort();
  auto second = decode(bytes_of(*bytes));
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RowBytes row(data, size);
  round_trip<talvenor::model::Message>(row, decode_message_row, encode_message_row);
  round_trip<ChannelRecord>(row, decode_channel_row, encode_channel_row);
  round_trip<OutboxRow>(
      row, [](RowBytes b) { return decode_outbox_row(0, b); }, encode_outbox_row);
  round_trip<AccountMeta>(row, decode_account_meta_row, encode_account_meta_row);
  round_trip<talvenor::model::User>(row, decode_user_row, encode_user_row);
  return 0;
}
