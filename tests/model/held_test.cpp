// Data that came before its kind in an event body: every enumeration inside it also takes {} as
// the unit value of its single-entry map form; data read in place does not.
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "model/channel.hpp"
#include "model/user.hpp"

namespace talvenor::model {
namespace {

using codec::DecodedValue;

DecodedValue unit_map(std::string_view name, DecodedValue unit) {
  return DecodedValue::map({DecodedValue::str(std::string(name)), std::move(unit)});
}

TEST(HeldData, EnumerationsTakeAnEmptyMapOnlyWhenHeld) {
  const DecodedValue empty = DecodedValue::map({});
  auto role = channel_role_from_decoded(unit_map("manager", empty), true);
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, ChannelRole::Manager);
  auto in_place = channel_role_from_decoded(unit_map("manager", empty));
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().message, "invalid type: map, expected unit");
  EXPECT_TRUE(channel_role_from_decoded(unit_map("manager", DecodedValue::nil())));

  Channel c;
  c.member_count = 1;
  std::string bytes;
  codec::MsgpackWriter w(bytes);
  codec::write_value(w, c);
  DecodedValue v = *codec::decode_value(bytes);
  for (std::size_t i = 0; i < v.map_size(); ++i)
    if (v.key(i).bytes == "kind") v.items[2 * i + 1] = unit_map("dm", empty);
  EXPECT_FALSE(channel_from_decoded(v));
  auto held = codec::from_decoded<Channel>(v, kHeldBufferedValue);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->kind, ChannelKind::Dm);

  auto bad = enum_value_from_decoded<Role>(unit_map("owner", DecodedValue::uint(1, 8)), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected unit");
}

}  // namespace
}  // namespace talvenor::model
