/*
 * Reads an optional id: nil gives an empty value, and anything else must decode as an id or the
 * read fails.
 */
#include "codec/codec.hpp"

namespace talvenor::codec {

Result<std::optional<common::Uuid>> deserialize_opt_uuid_msgpack(MsgpackReader& r) {
  if (TV_TRY(r.take_nil())) return std::optional<common::Uuid>();
  common::Uuid u;
  TV_TRY(with_rules(r, r.rules().text_uuid ? r.rules() : kEventStream,
                    [&] { return r.read_uuid(u); }));
  return std::optional<common::Uuid>(u);
}

}  // namespace talvenor::codec
