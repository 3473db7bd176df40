// Signs one account in ahead of a memory run, the way a finished sign-in leaves it: its record in
// the data directory's accounts.json and its session token in the file secret store, both
// written by the core's own writers.
//
//   seed_account DATA_DIR SERVICE_URL ISSUER_URL USER_ID DEVICE_ID COMPANY_ID EMAIL TOKEN

#include <cstdio>
#include <string>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "manager/accounts.hpp"
#include "manager/core_files.hpp"
#include "net/secret_store.hpp"
#include "net/service_url.hpp"
#include "state/account_record.hpp"

namespace {

using namespace talvenor;

int fail(const std::string& what) {
  std::fprintf(stderr, "seed_account: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9)
    return fail(
        "usage: seed_account DATA_DIR SERVICE_URL ISSUER_URL USER_ID DEVICE_ID COMPANY_ID EMAIL "
        "TOKEN");
  const std::filesystem::path data_dir = argv[1];
  auto service = net::validate_service_url(argv[2]);
  auto issuer = net::validate_service_url(argv[3]);
  auto user = common::parse_uuid(argv[4]);
  auto device = common::parse_uuid(argv[5]);
  auto company = common::parse_uuid(argv[6]);
  if (!service || !issuer || !user || !device || !company) return fail("a malformed argument");
  const std::string email = argv[7];

  state::AccountRecord record;
  record.id = common::new_uuid_v7();
  record.email = email;
  record.display_name = email.substr(0, email.find('@'));
  record.company_name = "Acme";
  record.company_id = *company;
  record.company_color = "#3b6fd6";
  record.environment.issuer = *issuer;
  record.environment.talvenor = *service;
  record.user_id = *user;
  record.device_id = *device;
  record.sub = record.display_name;
  record.last_used = common::now_micros();

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create " + data_dir.string());
  net::FileSecretStore secrets(data_dir / "secrets");
  if (!secrets.set(std::string(manager::kSessionKeyPrefix) + common::to_string(record.id), argv[8]))
    return fail("cannot store the session token");
  manager::CoreFiles files(data_dir);
  if (!manager::write_accounts_file(files, [&] { return std::vector{record}; }))
    return fail("cannot write accounts.json");
  std::printf("%s\n", common::to_string(record.id).c_str());
  return 0;
}
