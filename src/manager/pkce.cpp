/*
 * Draws the random values of a browser sign-in, hashes one of them and packs the public ones into
 * a link. make_pkce_values runs first and its result goes to authorization_url, which sends the
 * state and the challenge but not the verifier. The caller must keep the verifier, which is needed
 * later to redeem the code.
 */
#include "manager/pkce.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "net/encoding.hpp"

namespace talvenor::manager {
namespace {

std::optional<std::string> random_text(common::RandomSource& random, std::size_t bytes) {
  std::array<std::uint8_t, 32> buf{};
  // bytes must be at most 32, the size of buf, since nothing here checks it; 32 bytes give 43
  // characters of text and 16 give 22.
  std::span<std::uint8_t> out(buf.data(), bytes);
  if (!random.fill(out)) return std::nullopt;
  return net::base64_encode(std::span<const std::uint8_t>(out), net::kBase64UrlSafe, false);
}

}  // namespace

std::string pkce_challenge(std::string_view code_verifier) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(code_verifier.data(), code_verifier.size(), digest.data(), &len, EVP_sha256(),
             nullptr);
  return net::base64_encode(std::span<const std::uint8_t>(digest.data(), len),
                            net::kBase64UrlSafe, false);
}

std::optional<PkceValues> make_pkce_values(common::RandomSource& random) {
  auto verifier = random_text(random, 32);
  if (!verifier) return std::nullopt;
  auto state = random_text(random, 16);
  if (!state) return std::nullopt;
  PkceValues out;
  // The challenge is computed before the verifier is moved out, as the move leaves *verifier with
  // unspecified text.
  out.code_challenge = pkce_challenge(*verifier);
  out.code_verifier = std::move(*verifier);
  out.state = std::move(*state);
  return out;
}

std::string authorization_url(const account::OAuthClient& client, const PkceValues& values,
                              std::string_view login_hint) {
  const auto& endpoint = client.authorization_endpoint;
  std::string url = endpoint;
  // An endpoint that already has a query is continued: "/authorize?p=1" goes on with
  // "&response_type=code", plain "/authorize" with "?response_type=code".
  url += endpoint.find('?') == std::string::npos ? '?' : '&';
  url += net::form_encode({{"response_type", "code"},
                           {"client_id", client.client_id},
                           {"redirect_uri", client.redirect_uri},
                           {"scope", std::string(kSignInScope)},
                           {"state", values.state},
                           {"code_challenge", values.code_challenge},
                           {"code_challenge_method", "S256"},
                           {"login_hint", std::string(login_hint)}});
  return url;
}

}  // namespace talvenor::manager
