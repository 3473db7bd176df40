// A record spec names its exceptions by member pointer, checked when the record is first used: this
// file compiles as it stands, and each REJECT_* below must not.
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "codec/record.hpp"

namespace check {

struct Item {
  std::string name;
  std::optional<std::uint32_t> count;
  bool hidden = false;  // not described: no key of the record
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, count))

struct Other {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Other, (), (name))

}  // namespace check

template <>
struct talvenor::codec::RecordTraits<check::Item> {
#if defined(REJECT_FOREIGN_MEMBER)
  static constexpr auto spec = record_spec("Item", required(&check::Other::name));
#elif defined(REJECT_UNDESCRIBED_MEMBER)
  static constexpr auto spec = record_spec("Item", defaulted(&check::Item::hidden));
#elif defined(REJECT_TWO_EXCEPTIONS)
  static constexpr auto spec =
      record_spec("Item", required(&check::Item::count), optional(&check::Item::count));
#else
  static constexpr auto spec = record_spec("Item", required(&check::Item::count).key("n"));
#endif
};

namespace check {

using talvenor::codec::Presence;
constexpr const auto& spec = talvenor::codec::spec_of<Item>();
static_assert(spec.fields[0].key == "name" && spec.fields[0].presence == Presence::Required);
static_assert(spec.fields[1].key == "n" && spec.fields[1].presence == Presence::Required);

}  // namespace check
