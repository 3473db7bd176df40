/*
 * Supplies the codec tests with small enums and records, and tells the codec how to treat them.
 * The Boost description of each record lists its members, the RecordTraits specialization adds the
 * field rules, and EnumTraits gives the text of each enumerator. The traits stand outside the
 * testing namespace because a specialization must be declared in a namespace that encloses its
 * template. A record's description and traits must both be visible before a test encodes or
 * decodes it.
 */
#pragma once
// Records declared the way every record of the system is, to drive the engine in the tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "codec/codec.hpp"
#include "support/hex.hpp"

namespace talvenor::codec::testing {

using talvenor::testing::from_hex;
using talvenor::testing::to_hex;

// The enumerators have to keep the order of the texts in EnumTraits<Role>: position is the only
// link between them, so Admin, value 1, goes with "admin".
enum class Role { Owner, Admin, Member, Guest };
enum class Side { Left, Right };
enum class Kind { Alpha, Beta, Other };  // Other takes every unknown text

struct Person {
  common::Uuid id;
  std::string name;
  std::uint64_t seq = 0;
  std::optional<std::uint32_t> count;
  bool active = false;
  std::vector<std::string> tags;
  common::Timestamp at;
  Role role = Role::Member;
  // The defaulted comparison covers every member, so a field added later is compared without
  // further work, provided its type has == too.
  friend bool operator==(const Person&, const Person&) = default;
};
// The empty parentheses say that there are no base classes. A new member must be added to this
// list as well, or the description will not contain it.
BOOST_DESCRIBE_STRUCT(Person, (), (id, name, seq, count, active, tags, at, role))

struct One {
  std::string kind;
  friend bool operator==(const One&, const One&) = default;
};
BOOST_DESCRIBE_STRUCT(One, (), (kind))

struct Holder {
  std::vector<Person> people;
  std::optional<One> one;
  OpenEnum<Kind> kind;
  std::optional<Side> side;
  friend bool operator==(const Holder&, const Holder&) = default;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (people, one, kind, side))

// The same fields as a UI record: camelCase keys, null for an absent side.
struct Panel {
  std::vector<Person> people;
  std::optional<One> one_thing;
  OpenEnum<Kind> kind;
  std::optional<Side> side;
  friend bool operator==(const Panel&, const Panel&) = default;
};
BOOST_DESCRIBE_STRUCT(Panel, (), (people, one_thing, kind, side))

}  // namespace talvenor::codec::testing

template <>
struct talvenor::codec::EnumTraits<talvenor::codec::testing::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::string_view, 4> names = {"owner", "admin", "member", "guest"};
};
template <>
struct talvenor::codec::EnumTraits<talvenor::codec::testing::Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array<std::string_view, 2> names = {"left", "right"};
};
template <>
struct talvenor::codec::EnumTraits<talvenor::codec::testing::Kind> {
  static constexpr std::string_view name = "Kind";
  // One text fewer than Kind has enumerators: Other has none of its own and must stay last, so
  // that Alpha and Beta keep positions 0 and 1.
  static constexpr std::array<std::string_view, 2> names = {"alpha", "beta"};
  static constexpr bool catch_all = true;
};

template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::Person> {
  // The fields id, name, seq and at are not named, so this spec gives them no leniency. A false
  // active is left out when written and comes back as false through its default, so the round trip
  // holds.
  static constexpr auto spec =
      record_spec("Person", optional(&talvenor::codec::testing::Person::count),
                  defaulted(&talvenor::codec::testing::Person::active).omit_when_false(),
                  defaulted(&talvenor::codec::testing::Person::tags),
                  defaulted(&talvenor::codec::testing::Person::role));
};
template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::One> {
  static constexpr auto spec = record_spec("One");
};
template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::Holder> {
  static constexpr auto spec =
      record_spec("Holder", defaulted(&talvenor::codec::testing::Holder::people),
                  optional(&talvenor::codec::testing::Holder::one),
                  defaulted(&talvenor::codec::testing::Holder::kind),
                  optional(&talvenor::codec::testing::Holder::side));
};
template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::Panel> {
  using Panel = talvenor::codec::testing::Panel;
  // Differs from Holder's spec in two points, the key style and an absent side that is still
  // written; one_thing, left without always_written, shows the contrast between the two optional
  // fields.
  static constexpr auto spec =
      record_spec("Panel", camel_case_keys, defaulted(&Panel::people), optional(&Panel::one_thing),
                  defaulted(&Panel::kind), optional(&Panel::side).always_written());
};

namespace talvenor::codec::testing {

// "ok" or the error's display text.
template <class R>
std::string outcome(const R& r) {
  // Works for any result type that converts to bool and whose error fmt_decode_error accepts, so a
  // test can compare success and failure as plain strings.
  if (r) return "ok";
  return fmt_decode_error(r.error());
}

}  // namespace talvenor::codec::testing
