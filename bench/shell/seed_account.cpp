// Signs one account in ahead of a memory run, the way a finished sign-in leaves it: its record in
// the data directory's accounts.json and its session token in the file secret store, both
// written by the core's own writers. Given a refresh token the OpenID provider at ISSUER_URL
// issued (to the address's local part as its login), the identity credential is stored too, and
// the meeting server and Drive named join the account's environment, so the integrations that
// hand out the provider's access token (calendar, Drive, meetings) work as after a real sign-in.
//
//   seed_account DATA_DIR SERVICE_URL ISSUER_URL USER_ID DEVICE_ID COMPANY_ID EMAIL TOKEN
//                [--refresh TOKEN] [--meet URL] [--drive URL]

#include <cstdio>
#include <string>

#include "account/token_state.hpp"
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
  if (argc < 9 || argc % 2 == 0)
    return fail(
        "usage: seed_account DATA_DIR SERVICE_URL ISSUER_URL USER_ID DEVICE_ID COMPANY_ID EMAIL "
        "TOKEN [--refresh TOKEN] [--meet URL] [--drive URL]");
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
  std::string refresh;
  for (int i = 9; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--refresh") {
      refresh = argv[i + 1];
      continue;
    }
    auto url = net::validate_service_url(argv[i + 1]);
    if (!url || (flag != "--meet" && flag != "--drive")) return fail("a malformed option " + flag);
    (flag == "--meet" ? record.environment.meet : record.environment.drive) = *url;
  }

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create " + data_dir.string());
  net::FileSecretStore secrets(data_dir / "secrets");
  if (!secrets.set(std::string(manager::kSessionKeyPrefix) + common::to_string(record.id), argv[8]))
    return fail("cannot store the session token");
  if (!refresh.empty() &&
      !secrets.set(account::credential_key(false, record.environment.issuer, record.sub,
                                           record.device_id),
                   refresh))
    return fail("cannot store the identity credential");
  manager::CoreFiles files(data_dir);
  if (!manager::write_accounts_file(files, [&] { return std::vector{record}; }))
    return fail("cannot write accounts.json");
  std::printf("%s\n", common::to_string(record.id).c_str());
  return 0;
}
