#pragma once
// The signed-in user as GET /me describes them, with their company. An absent optional field is
// left out in every form, so the stored meta row can keep these records as they are.

#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/user.hpp"

namespace talvenor::model {

struct CompanySummary {
  common::Uuid id;
  std::string slug;
  std::string name;
  std::optional<std::string> logo;
  friend bool operator==(const CompanySummary&, const CompanySummary&) = default;
};
BOOST_DESCRIBE_STRUCT(CompanySummary, (), (id, slug, name, logo))

struct Me {
  User user;
  CompanySummary company;
  Prefs prefs;
  std::optional<common::Timestamp> dnd_until;  // none while do-not-disturb is off
  common::Uuid device_id;
  common::Timestamp refresh_deadline;
  friend bool operator==(const Me&, const Me&) = default;
};
BOOST_DESCRIBE_STRUCT(Me, (), (user, company, prefs, dnd_until, device_id, refresh_deadline))

}  // namespace talvenor::model

namespace talvenor::codec {
template <>
struct RecordTraits<model::CompanySummary> {
  static constexpr auto spec = record_spec("CompanySummary");
};
template <>
struct RecordTraits<model::Me> {
  static constexpr auto spec = record_spec("Me");
};
}  // namespace talvenor::codec
