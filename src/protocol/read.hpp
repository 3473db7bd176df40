#pragma once
// The read marker the client reports, and keeps as a pending receipt in the store.

#include <cstdint>
#include <optional>

#include <boost/describe/class.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/msgpack_writer.hpp"
#include "codec/record.hpp"
#include "common/uuid.hpp"

namespace talvenor::protocol {

struct Read {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> thread_root_seq;
  bool unread = false;
  friend bool operator==(const Read&, const Read&) = default;
};
BOOST_DESCRIBE_STRUCT(Read, (), (channel, seq, thread_root_seq, unread))

void serialize_read_msgpack(codec::MsgpackWriter& w, const Read& r);
// The same bytes, for a writer collecting a map whose length is not known yet.
void serialize_read_msgpack_buf(codec::MsgpackWriter& w, const Read& r);
codec::Result<Read> deserialize_read_msgpack(codec::MsgpackReader& r);

}  // namespace talvenor::protocol

template <>
struct talvenor::codec::RecordTraits<talvenor::protocol::Read> {
  static constexpr auto spec =
      record_spec("Read", defaulted(&talvenor::protocol::Read::unread).omit_when_false());
};
