// The guest checks read the copy of each lease that the account list keeps beside its entry, not
// the preferences: every way a lease, the clock or the list changes must reach the very next check.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "manager/client_core.hpp"
#include "manager/guest_access.hpp"
#include "net/secret_store.hpp"
#include "sample_record.hpp"
#include "temp_dir.hpp"

namespace talvenor::manager::lease_copy_test {
namespace {

// Success becomes an empty string, so the table below can state each expected result as text.
std::string verdict(const state::Result<void>& r) { return r ? "" : state::fmt_core_error(r.error()); }

// Only the last byte varies with n, so n must stay within 0 to 255 for the ids to differ.
common::Uuid channel(int n) {
  common::Uuid u;
  u.bytes[0] = 0xc4;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

struct World {
  testing::TempDir dir;
  std::shared_ptr<ClientCore> core;
  common::Timestamp now{1'800'000'000'000'000};
  state::AccountRecord guest = testing::record(1);
  state::AccountRecord member = testing::record(2);
  std::optional<AccountEntry> taken;

  World() {
    CoreConfig config;
    config.data_dir = dir.path();
    config.secret_store = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
    LocalPrefs prefs;
    // Channel 1 is granted without an end and channel 2 for 60 seconds; the lease itself has no
    // end.
    prefs.guest_leases[guest.id] = {{}, std::nullopt,
                                    {{channel(1), std::nullopt}, {channel(2), at(60)}}};
    // The lease goes into the core before the entries do, so the first step also checks that
    // appending an entry picks up a lease that already exists.
    core = make_core(config, {}, std::move(prefs)).value();
    // The clock reads this object's now at each call, so a step moves time by assigning to it. The
    // captured pointer also means a World must stay where it was built.
    core->set_clock([this] { return now; });
    guest.managed_guest = true;
    for (const state::AccountRecord& r : {member, guest}) {
      AccountEntry e;
      e.record = r;
      e.runtime = engine::RuntimeHandle{};
      state::AccountState& s = e.runtime_state->value;
      s.connection = state::ConnectionState::Online;
      model::Me me;
      me.user.id = r.user_id;
      me.user.role = model::Role::Guest;
      s.me = me;
      core->append_entry(std::move(e));
    }
  }
  // Members are destroyed in reverse order, which would end now before core. Letting go of the
  // core here does so while the clock's now and the directory still exist.
  ~World() { core.reset(); }
  // The result is relative to the present now, not the starting one: after the clock has moved 60
  // seconds, at(61) lies 121 seconds after the start.
  common::Timestamp at(int seconds) const { return {now.micros + seconds * 1'000'000LL}; }
  // The lambda moves the lease out of the parameter, so it can only be run once per call.
  void lease(const common::Uuid& account, GuestLease lease) {
    core->change_prefs([&](LocalPrefs& p) { p.guest_leases[account] = std::move(lease); });
  }
};

// The steps share one World and build on each other, so their order matters and a new step changes
// what the later ones start from. Leases are changed through change_prefs, update_prefs and
// set_local_prefs in turn, since each route has to refresh the copies.
TEST(GuestLeaseCopy, EveryChangeReachesTheNextCheck) {
  World w;
  struct Step {
    std::string what;
    std::function<void(World&)> change;
    std::string usable, first, second;  // the guest: its account, channels 1 and 2
    std::string member;                 // the member's access to channel 1
  };
  // An end equal to now has already passed, for a grant as for a lease. The lease's own end makes
  // the account unknown but leaves the channel check alone, which goes by the grants: a channel
  // missing from them is refused just like one whose grant has ended.
  const std::string ended = "invalid: guest_access_ended";
  // clang-format off
  const std::vector<Step> steps = {
      {"as started",                 [](World&) {},                                      "",                "",    "",    ""},
      {"the clock reaches an end",   [](World& w) { w.now = w.at(60); },                 "",                "",    ended, ""},
      {"the grant renewed",          [](World& w) { w.lease(w.guest.id, {{}, std::nullopt, {{channel(1), std::nullopt}, {channel(2), w.at(61)}}}); },
                                                                                         "",                "",    "",    ""},
      {"the lease ends now",         [](World& w) { w.core->change_prefs([&](LocalPrefs& p) { p.guest_leases[w.guest.id].until = w.now; }); },
                                                                                         "unknown account", "",    "",    ""},
      {"saved without one grant",    [](World& w) { (void)w.core->update_prefs([&](LocalPrefs& p) { p.guest_leases[w.guest.id] = {{}, std::nullopt, {{channel(2), std::nullopt}}}; }); },
                                                                                         "",                ended, "",    ""},
      {"a lease for the member",     [](World& w) { w.lease(w.member.id, {{}, w.now, {{channel(2), std::nullopt}}}); },
                                                                                         "",                ended, "",    ended},
      {"the list turned round",      [](World& w) { w.core->with_list([](std::span<AccountEntry> l) { std::reverse(l.begin(), l.end()); }); },
                                                                                         "",                ended, "",    ended},
      {"no leases at all",           [](World& w) { (void)w.core->set_local_prefs({}); }, "",                "",    "",    ""},
      {"leased while out of the list", [](World& w) {
                                        // The entry leaves at a time when there are no leases, so
                                        // any copy it carries is out of date once the next line
                                        // sets one. The result of take_entry is dereferenced
                                        // unchecked, so the guest must be in the list here.
                                        w.taken = std::move(w.core->take_entry(w.guest.id)->first);
                                        // No entry can take this lease now, yet the channel check
                                        // must already follow it. When the entry is put back,
                                        // channel 2 stays refused only if inserting brings in the
                                        // present lease.
                                        w.lease(w.guest.id, {{}, std::nullopt, {{channel(1), std::nullopt}}});
                                      },                                                 "unknown account", "",    ended, ""},
      {"back in the list",           [](World& w) { w.core->insert_entry(std::move(*w.taken), 0); },
                                                                                         "",                "",    ended, ""},
  };
  // clang-format on
  for (const Step& s : steps) {
    s.change(w);
    // This also guards the reversed list: if the member's lease, which ends now, came to sit
    // beside the guest's entry, the guest would read as an unknown account.
    EXPECT_EQ(verdict(ensure_account_usable(*w.core, w.guest.id)), s.usable) << s.what;
    EXPECT_EQ(verdict(ensure_guest_channel_access(*w.core, w.guest.id, channel(1))), s.first) << s.what;
    EXPECT_EQ(verdict(ensure_guest_channel_access(*w.core, w.guest.id, channel(2))), s.second) << s.what;
    EXPECT_EQ(verdict(ensure_guest_channel_access(*w.core, w.member.id, channel(1))), s.member) << s.what;
    // The member stays usable even with a lease that ends now, unlike the guest, whose record is
    // marked as a managed guest.
    EXPECT_EQ(verdict(ensure_account_usable(*w.core, w.member.id)), "") << s.what;
  }
}

}  // namespace
}  // namespace talvenor::manager::lease_copy_test
