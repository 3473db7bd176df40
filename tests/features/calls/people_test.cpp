// Channel people and user records over a signed-out account's stored users and the reference
// service: which requests are made (from its log), in what order, and what comes back.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "features/calls/people.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "service_fixture.hpp"
#include "store/store.hpp"

namespace talvenor::features::calls {
namespace {

using testing::Service;

// The id must be valid UUID text, because the parse result is dereferenced unchecked. The address
// is kept exactly as given, so a test can store one in mixed case.
model::User user(const std::string& id, std::string email) {
  model::User u;
  u.id = *common::parse_uuid(id);
  u.display_name = "Stored";
  u.email = std::move(email);
  u.enabled = true;
  return u;
}

// Each test gets its own directory, user store and core, while the reference service and its log
// are shared by the whole program. Counting requests therefore needs a mark taken just before the
// step under test.
class People : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Service::get().ok());
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/talvenor-people-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    record_.id.bytes[0] = 0xbe;
    record_.id.bytes[15] = 1;
    record_.email = "alice@acme.test";
    record_.display_name = "Alice";
    record_.environment.issuer = *net::validate_service_url(Service::get().svc().base_url());
    record_.environment.talvenor = record_.environment.issuer;
    record_.user_id = *common::parse_uuid(Service::get().alice);
    record_.sub = "alice";
    {
      // The inner scope closes this store handle before the core is made over the same directory.
      auto db = store::open_store_file(store::account_store_path(dir_, record_.id));
      ASSERT_TRUE(db);
      std::vector<store::StoreWrite> writes;
      // Bob is the only stored user, so he can be served without a request. The capitals in his
      // address let the first test show that addresses are lowered on the way out.
      writes.push_back(store::PutUsers{{user(Service::get().bob, "Bob@Acme.test")}});
      ASSERT_TRUE(db->apply_writes(std::move(writes)));
    }
    // The fixture keeps its own pointer to the store the core uses, so a test can add a session
    // token after the account was opened.
    secrets_ = std::make_shared<net::FileSecretStore>(dir_ / "secrets");
    manager::CoreConfig config;
    config.data_dir = dir_;
    config.secret_store = secrets_;
    core_ = manager::make_core(std::move(config), {}, {}).value();
    // No session token yet: the account is signed out and has no runtime.
    ASSERT_TRUE(manager::open_account(*core_, record_, true));
  }
  void TearDown() override {
    // The core goes first, so it is no longer working over the directory when that is deleted.
    core_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Runs the coroutine on the core's executor and blocks the test thread until it is done. An
  // exception thrown inside it would come out of get().
  state::Result<std::vector<model::User>> fetch(std::vector<common::Uuid> ids) {
    return boost::asio::co_spawn(core_->executor(), fetch_users(core_, record_.id, std::move(ids)),
                                 boost::asio::use_future)
        .get();
  }
  // Gives the ids asked for since the mark, in log order. The prefix "/api/v1/users/" is 14
  // characters long, so substr(14) leaves the id alone.
  std::vector<std::string> user_gets(std::uint64_t mark) {
    std::vector<std::string> out;
    auto log = Service::get().svc().admin("GET", fmt::format("/log?kind=http&since={}", mark));
    for (const auto& e : log.find("entries")->as_array())
      if (e.find("path")->as_string().starts_with("/api/v1/users/"))
        out.push_back(e.find("path")->as_string().substr(14));
    return out;
  }

  std::filesystem::path dir_;
  state::AccountRecord record_;
  std::shared_ptr<net::FileSecretStore> secrets_;
  std::shared_ptr<manager::ClientCore> core_;
};

TEST_F(People, StoredUsersComeFirstAndTheRestOneByOneFromTheService) {
  const common::Uuid b = *common::parse_uuid(Service::get().bob);
  const common::Uuid c = *common::parse_uuid(Service::get().carol);
  // A fresh id that is in neither the store nor the seeded workspace.
  const common::Uuid x = common::new_uuid_v7();

  // Signed out, everything stored: no request is needed.
  auto mark = Service::get().mark();
  // A repeated id gives a repeated record: two ids in, two users out.
  auto stored = fetch({b, b});
  ASSERT_TRUE(stored) << state::fmt_core_error(stored.error());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_TRUE(user_gets(mark).empty());
  EXPECT_EQ(fetch({x}).error(), state::CoreError::sign_in_required());

  // The token alone is enough, without reopening the account, since the next fetch goes to the
  // service.
  ASSERT_TRUE(secrets_->set(manager::session_key(record_.id), "token-alice"));
  mark = Service::get().mark();
  // Bob comes from the store, x and Carol are asked for. The service has no user x, and that
  // leaves x out of the result instead of failing the whole fetch: three ids, two users.
  auto got = fetch({x, b, c});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, b);
  EXPECT_EQ((*got)[1].id, c);
  EXPECT_EQ(user_gets(mark), (std::vector<std::string>{common::to_string(x), common::to_string(c)}));
  EXPECT_EQ(user_email_addresses(*got),
            (std::vector<std::string>{"bob@acme.test", "carol@acme.test"}));
  // Four ids give three users: x has no record and is skipped, while Carol is listed twice and
  // stays twice.
  EXPECT_EQ(order_users_by_ids({c, x, b, c}, *got).size(), 3u);
}

TEST_F(People, AChannelWithoutStoredMembersIsAskedOnePageOfFifty) {
  ASSERT_TRUE(secrets_->set(manager::session_key(record_.id), "token-alice"));
  const auto mark = Service::get().mark();
  auto ids = boost::asio::co_spawn(core_->executor(),
                                   resolve_channel_people(core_, record_.id,
                                                          *common::parse_uuid(Service::get().general)),
                                   boost::asio::use_future)
                 .get();
  ASSERT_TRUE(ids) << state::fmt_core_error(ids.error());
  EXPECT_FALSE(ids->empty());
  auto logged = Service::get().requests_since(
      mark, "GET", fmt::format("/api/v1/channels/{}/members", Service::get().general));
  // Exactly one request, so no second page is fetched to complete the list.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].find("query")->as_string(), "?limit=50");
}

TEST(OwnAddress, LowersOnlyAsciiLetters) {
  // "VA" is lowered but the É before it is not, as it lies outside ASCII.
  EXPECT_EQ(own_address("ÉVA.Smith@Example.COM"), "Éva.smith@example.com");
  EXPECT_EQ(own_address(""), "");
}

}  // namespace
}  // namespace talvenor::features::calls
