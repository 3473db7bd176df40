// The desktop program as the GUI tests start it: the same program, pointed at the test's own
// reference service, DNS server and update service on this machine, so no lookup leaves it.
// Without an update origin it checks a loopback port nothing listens on.
//
//   TALVENOR_TEST_SERVICE=https://127.0.0.1:N TALVENOR_TEST_DNS=127.0.0.1:M
//   TALVENOR_TEST_UPDATE_ORIGIN=https://127.0.0.1:N TALVENOR_TEST_UPDATE_KEY=<base64 of a .pub>
//   TALVENOR_TEST_UPDATE_LARGEST=<bytes> program_under_test

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "main/program_core.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  talvenor::program::ProgramSettings settings;
  if (const char* service = std::getenv("TALVENOR_TEST_SERVICE"))
    settings.default_service = service;
  if (const char* dns = std::getenv("TALVENOR_TEST_DNS")) {
    std::string_view text(dns);
    const auto colon = text.rfind(':');
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
    if (ec || colon == std::string_view::npos) return 2;
    settings.dns.servers = {{address, static_cast<unsigned short>(
                                          std::atoi(std::string(text.substr(colon + 1)).c_str()))}};
  }
  talvenor::shell::UpdaterConfig updater = talvenor::shell::built_in_updater_config();
  const char* origin = std::getenv("TALVENOR_TEST_UPDATE_ORIGIN");
  updater.origin = origin ? origin : "https://127.0.0.1:9";
  if (const char* key = std::getenv("TALVENOR_TEST_UPDATE_KEY")) updater.public_key = key;
  if (const char* largest = std::getenv("TALVENOR_TEST_UPDATE_LARGEST"))
    updater.largest_package = std::strtoull(largest, nullptr, 10);
  return talvenor::shell::run_app(start, argc, argv,
                                  talvenor::program::make_program_core(std::move(settings)),
                                  std::move(updater));
}
