#pragma once
// Service location: from the e-mail address a user types to the Environment of that company's
// deployment. In order: SRV records pointing to the maker's hosted deployment, SRV records of a
// self-hosted one, a TXT record of the mail domain, and the locate request to the default
// service. DNS problems only make lists empty; the locate request's failures are the result.
//
//   LocateContext ctx = make_locate_context(dns_settings, default_service, http);
//   auto env = co_await locate_service(ctx, "Ada@Example.com");  // typed, already trimmed
//
// Thread rules: a context is used by one sign-in at a time; a lookup runs inside the calling
// coroutine (see dns_resolver.hpp for its executor).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/account_error.hpp"
#include "net/dns_resolver.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "state/environment.hpp"

namespace talvenor::account {

namespace asio = boost::asio;

inline constexpr std::uint64_t kLocateBodyLimit = 16384;
inline constexpr std::string_view kLocatePath = "/.well-known/morquel/locate";

struct LocateContext {
  net::DnsResolver resolver;
  net::ServiceUrl default_service;
  std::shared_ptr<net::HttpClient> http;
};

// The resolver comes from the settings; its DNS-over-HTTPS client, when there are no name
// servers, from the account component's HTTP client.
LocateContext make_locate_context(const net::DnsSettings& dns, net::ServiceUrl default_service,
                                  std::shared_ptr<net::HttpClient> http);

// The mail domain of a lower-cased address, or Invalid "not a mail address".
net::Result<std::string> mail_domain(std::string_view lowered_address);

// The environment a "v=morquel1" TXT record names, or none when the record is dropped.
std::optional<state::Environment> read_txt_environment(std::string_view rdata);

asio::awaitable<net::Result<state::Environment>> locate_environment(
    std::shared_ptr<net::HttpClient> http, const net::ServiceUrl& base, std::string_view address);

asio::awaitable<net::Result<state::Environment>> locate_service(const LocateContext& ctx,
                                                                std::string_view address);

}  // namespace talvenor::account
