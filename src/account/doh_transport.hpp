#pragma once
// DNS-over-HTTPS through the account component's HTTP client (2 s to connect, 4 s in all).

#include <memory>
#include <string_view>

#include "net/dns_resolver.hpp"
#include "net/http_client.hpp"

namespace talvenor::account {

std::shared_ptr<net::DohTransport> make_doh_transport(std::shared_ptr<net::HttpClient> client,
                                                      std::string endpoint);
// Builds the DoH client for an endpoint; on failure logs "DNS-over-HTTPS client unavailable".
net::DohFactory doh_factory();

}  // namespace talvenor::account
