#pragma once
// The signed-in user's own record as the account meta row keeps it. The model layer does not
// declare it yet; once it does, this header gives way to model::Me.

#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/user.hpp"

namespace talvenor::store {

struct CompanySummary {
  common::Uuid id;
  std::string slug;
  std::string name;
  std::optional<std::string> logo;
  friend bool operator==(const CompanySummary&, const CompanySummary&) = default;
};
BOOST_DESCRIBE_STRUCT(CompanySummary, (), (id, slug, name, logo))

struct Me {
  model::User user;
  CompanySummary company;
  model::Prefs prefs;
  std::optional<common::Timestamp> dnd_until;
  common::Uuid device_id;
  common::Timestamp refresh_deadline;
  friend bool operator==(const Me&, const Me&) = default;
};
BOOST_DESCRIBE_STRUCT(Me, (), (user, company, prefs, dnd_until, device_id, refresh_deadline))

}  // namespace talvenor::store

namespace talvenor {

template <>
struct codec::RecordTraits<store::CompanySummary> {
  static constexpr auto spec =
      codec::record_spec("CompanySummary", codec::required("id"), codec::required("slug"),
                         codec::required("name"), codec::defaulted("logo").omit_when_absent());
};

template <>
struct codec::RecordTraits<store::Me> {
  static constexpr auto spec =
      codec::record_spec("Me", codec::required("user"), codec::required("company"),
                         codec::required("prefs"), codec::defaulted("dnd_until").omit_when_absent(),
                         codec::required("device_id"), codec::required("refresh_deadline"));
};

}  // namespace talvenor
