#pragma once
// The stored-row codecs: each record as one MessagePack value in its column, and the readers that
// turn a value that does not read into "corrupt row: {}" (or, when writing, "encode: {}").

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "model/message.hpp"
#include "model/user.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace talvenor::store {

using RowBytes = std::span<const std::uint8_t>;

Result<std::string> encode_message_row(const model::Message& m);
Result<model::Message> decode_message_row(RowBytes data);

Result<std::string> encode_user_row(const model::User& u);
Result<model::User> decode_user_row(RowBytes data);

Result<std::string> encode_channel_row(const ChannelRecord& r);
Result<ChannelRecord> decode_channel_row(RowBytes data);

Result<std::string> encode_outbox_row(const OutboxRow& r);
// The row's `order` is the table's `ord`, whatever the value holds.
Result<OutboxRow> decode_outbox_row(std::int64_t ord, RowBytes data);

Result<std::string> encode_account_meta_row(const AccountMeta& m);
Result<AccountMeta> decode_account_meta_row(RowBytes data);

}  // namespace talvenor::store
