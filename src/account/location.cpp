/*
 * Turns a mail address into an Environment, trying several sources in turn and stopping at the
 * first that settles the matter. locate_service checks the address with mail_domain, then queries
 * DNS through the context's resolver: read_txt_environment decodes text records, and
 * locate_environment asks an HTTP service, either one named by DNS or the default. The lookups run
 * one after another, and a mail record found early is remembered because it can change the final
 * error.
 */
#include "account/location.hpp"

#include <fmt/format.h>

#include "account/doh_transport.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"
#include "net/encoding.hpp"

namespace talvenor::account {
namespace {

using net::AccountError;
using state::Environment;

// Changes A to Z alone, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// locale plays no part.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_token_separator(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ';';
}

// The first record on the given port whose target lies under the maker's hosted work domain.
std::optional<net::SrvRecord> first_hosted(const std::vector<net::SrvRecord>& records,
                                           std::uint16_t port) {
  // Records are taken in the order given; one with the right target but another port is passed
  // over.
  for (const auto& r : records)
    if (r.port == port && net::is_hosted_work_host(r.target)) return r;
  return std::nullopt;
}

}  // namespace

LocateContext make_locate_context(const net::DnsSettings& dns, net::ServiceUrl default_service,
                                  std::shared_ptr<net::HttpClient> http) {
  return {net::make_dns_resolver(dns, doh_factory()), std::move(default_service), std::move(http)};
}

// Splits at the last "@", so the part before it may contain another one but must not be empty. The
// domain needs at least one dot and is limited to 253 bytes.
net::Result<std::string> mail_domain(std::string_view address) {
  auto fail = [] { return std::unexpected(net::invalid_error("not a mail address")); };
  auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0) return fail();
  auto domain = address.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.size() > 253) return fail();
  std::size_t start = 0;
  while (true) {
    auto dot = domain.find('.', start);
    auto label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels are refused, which rules out "a..b", a leading dot and a trailing dot: for
    // "example.com." the last round starts behind the final dot and finds nothing.
    if (label.empty() || label.size() > 63) return fail();
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return fail();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(domain);
}

// The record data is a row of strings, each led by a length byte. They are joined without a
// separator, so a token or a UTF-8 character may continue from one string into the next; that is
// why the text is checked and split only after joining.
std::optional<Environment> read_txt_environment(std::string_view rdata) {
  std::string text;
  for (std::size_t i = 0; i < rdata.size();) {
    // The cast to unsigned keeps lengths from 128 to 255 from turning negative where char is
    // signed.
    auto len = static_cast<std::uint8_t>(rdata[i]);
    // A length reaching past the data drops the whole record: with 4 bytes in all, a first length
    // of 3 just fits (0 + 1 + 3 = 4) and 4 does not.
    if (i + 1 + len > rdata.size()) return std::nullopt;
    text.append(rdata.substr(i + 1, len));
    i += 1 + len;
  }
  if (!common::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t n = 0;
    while (n < rest.size() && !is_token_separator(rest[n])) ++n;
    if (n > 0) tokens.push_back(rest.substr(0, n));
    // Drops the token and the separator behind it; the minimum covers the last token, which has
    // none. Runs of separators give n = 0 and add no token.
    rest.remove_prefix(std::min(rest.size(), n + 1));
  }
  if (tokens.empty() || ascii_lowered(tokens[0]) != "v=morquel1") return std::nullopt;
  std::optional<net::ServiceUrl> issuer, talvenor, drive, meet, webmail;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    auto eq = tokens[i].find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto key = ascii_lowered(tokens[i].substr(0, eq));
    std::optional<net::ServiceUrl>* slot = key == "issuer"     ? &issuer
                                           : key == "talvenor" ? &talvenor
                                           : key == "drive"    ? &drive
                                           : key == "meet"     ? &meet
                                           : key == "webmail"  ? &webmail
                                                               : nullptr;
    // Unknown keys are ignored, but a known key with an invalid URL drops the whole record. When a
    // key is repeated, the last value wins.
    if (!slot) continue;
    auto url = net::validate_service_url(tokens[i].substr(eq + 1));
    if (!url) return std::nullopt;
    *slot = std::move(*url);
  }
  if (!issuer) return std::nullopt;
  return Environment{std::move(*issuer), std::move(talvenor), std::move(drive), std::move(meet),
                     std::move(webmail)};
}

asio::awaitable<net::Result<Environment>> locate_environment(std::shared_ptr<net::HttpClient> http,
                                                             const net::ServiceUrl& base,
                                                             std::string_view address) {
  auto lowered = common::to_lower(address);
  net::HttpRequest req{net::http::verb::get, net::concat_strs(base.url, kLocatePath) +
                                                 "?email=" + net::percent_encode(lowered)};
  req.set_header("Accept", "application/json");
  auto resp = co_await http->send(req);
  if (!resp) co_return std::unexpected(net::network_error(std::move(resp).error()));
  auto status = resp->status();
  if (status == 404)
    co_return std::unexpected(net::account_error(AccountError::Kind::NoEnvironment));
  // Server errors count as network trouble and other statuses as protocol errors: 503 is the
  // former, 403 or 204 the latter.
  if (status != 200) {
    auto text = fmt::format("locate: HTTP {}", status);
    co_return std::unexpected(status >= 500 ? net::network_text_error(text)
                                            : net::protocol_error(text));
  }
  auto body = co_await net::read_body_limited(*resp, kLocateBodyLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto env = state::parse_environment(*body);
  if (!env) co_return std::unexpected(net::protocol_error("locate: " + env.error().message));
  co_return std::move(*env);
}

asio::awaitable<net::Result<Environment>> locate_service(const LocateContext& ctx,
                                                         std::string_view typed) {
  auto address = common::to_lower(typed);
  auto domain = mail_domain(address);
  if (!domain) co_return std::unexpected(std::move(domain).error());
  const auto& dns = ctx.resolver;
  std::optional<net::SrvRecord> mail;
  // Without name servers or a DNS-over-HTTPS client the DNS steps are skipped; mail then stays
  // empty, and the default service's error is returned unchanged.
  if (!dns.servers.empty() || dns.doh) {
    auto chat = first_hosted(co_await net::srv_lookup(dns, "_talvenor._tcp." + *domain), 443);
    mail = first_hosted(co_await net::srv_lookup(dns, "_imaps._tcp." + *domain), 993);
    // The hosted answer needs both records: the mail target becomes the issuer and the chat target
    // the talvenor URL, while drive is optional. From here on an invalid target ends the search
    // with its error instead of moving to the next source.
    if (chat && mail) {
      auto drive =
          first_hosted(co_await net::srv_lookup(dns, "_morquel-drive._tcp." + *domain), 443);
      auto issuer = net::validate_service_url("https://" + mail->target);
      if (!issuer) co_return std::unexpected(std::move(issuer).error());
      auto talvenor = net::validate_service_url("https://" + chat->target);
      if (!talvenor) co_return std::unexpected(std::move(talvenor).error());
      Environment env{std::move(*issuer), std::move(*talvenor), std::nullopt, std::nullopt,
                      std::nullopt};
      if (drive) {
        auto url = net::validate_service_url("https://" + drive->target);
        if (!url) co_return std::unexpected(std::move(url).error());
        env.drive = std::move(*url);
      }
      // Computed last because it takes the environment filled in so far as its input.
      env.meet = state::meeting_server_url(env);
      co_return env;
    }
    if (chat) mail.reset();  // only a mail record without a chat record makes "dnsMissing"

    for (const auto& r : co_await net::srv_lookup(dns, "_morquel._tcp." + *domain)) {
      auto base = net::validate_service_url(fmt::format("https://{}:{}", r.target, r.port));
      // A self-hosted record that gives no valid URL, or whose service gives no environment, only
      // moves the search to the next record.
      if (!base) continue;
      auto env = co_await locate_environment(ctx.http, *base, address);
      if (env) co_return env;
      common::log_event(common::LogLevel::Info, "account", "locate via SRV failed",
                        {{"target", r.target}, {"error", net::fmt_account_error(env.error())}});
    }

    for (const auto& a : co_await net::dns_lookup(dns, "_morquel." + *domain, net::kDnsTypeTxt))
      if (auto env = read_txt_environment(a.bytes())) co_return std::move(*env);
  }
  auto env = co_await locate_environment(ctx.http, ctx.default_service, address);
  // Only the "no environment" answer is replaced: with a hosted mail record but no chat record,
  // the missing DNS record is the more useful cause. Timeouts and other failures keep their own
  // error.
  if (!env && env.error().kind == AccountError::Kind::NoEnvironment && mail)
    co_return std::unexpected(net::account_error(AccountError::Kind::DnsRecordMissing));
  co_return env;
}

}  // namespace talvenor::account
