#include "store/rows.hpp"

#include "codec/record.hpp"
#include "store/records_traits.hpp"

namespace talvenor::store {

namespace {

template <class T>
Result<T> decode(RowBytes data, const codec::FormRules& rules) {
  auto r = codec::decode_row<T>(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), rules);
  if (!r) return std::unexpected(StoreError::corrupt_row(codec::fmt_codec_error(r.error())));
  return std::move(*r);
}

StoreError encode_error(std::string why) {
  return StoreError::protocol(
      codec::fmt_codec_error(codec::CodecError::encode_failed({std::move(why)})));
}

// A row the reader refuses would fail every read that meets it (a whole channel's window, every
// search that finds it) until retention removes it, so the writer writes only what reads back,
// and reads back as written: a known attachment whose text does not read would otherwise come
// back as one of unknown kind. Text that is not UTF-8 and data nested beyond the row's budget
// are what get this far.
template <class T>
Result<std::string> encode(const T& v, const codec::FormRules& rules) {
  std::string row = codec::encode_row(v);
  auto back = codec::decode_row<T>(row, rules);
  if (!back) {
    const auto& e = back.error();
    return std::unexpected(encode_error(e.kind == codec::CodecError::Kind::Decode
                                            ? codec::fmt_decode_error(e.decode)
                                            : codec::fmt_codec_error(e)));
  }
  if (!(*back == v)) return std::unexpected(encode_error(std::string(kRowNotReadBackText)));
  return row;
}

}  // namespace

Result<std::string> encode_message_row(const model::Message& m) {
  return encode(m, codec::kStoredRow);
}
Result<model::Message> decode_message_row(RowBytes data) {
  return decode<model::Message>(data, codec::kStoredRow);
}

Result<std::string> encode_user_row(const model::User& u) { return encode(u, codec::kStoredRow); }
Result<model::User> decode_user_row(RowBytes data) {
  return decode<model::User>(data, codec::kStoredRow);
}

Result<std::string> encode_channel_row(const ChannelRecord& r) {
  return encode(r, codec::kStoredRowChannels);
}
Result<ChannelRecord> decode_channel_row(RowBytes data) {
  return decode<ChannelRecord>(data, codec::kStoredRowChannels);
}

Result<std::string> encode_outbox_row(const OutboxRow& r) {
  return encode(r, codec::kStoredRowChannels);
}
Result<OutboxRow> decode_outbox_row(std::int64_t ord, RowBytes data) {
  auto row = decode<OutboxRow>(data, codec::kStoredRowChannels);
  if (row) row->order = ord;
  return row;
}

Result<std::string> encode_account_meta_row(const AccountMeta& m) {
  return encode(m, codec::kStoredRow);
}
Result<AccountMeta> decode_account_meta_row(RowBytes data) {
  return decode<AccountMeta>(data, codec::kStoredRow);
}

}  // namespace talvenor::store
