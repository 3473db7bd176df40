#pragma once
// The values of one browser sign-in request with PKCE (RFC 7636, method S256): the code verifier,
// its challenge, the request's `state`, and the authorization URL built from them.
//
//   auto values = make_pkce_values(common::system_random());   // none when the source failed
//   auto url = authorization_url(client, *values, "Ann@Example.test");
//
// Pure apart from the random source, which must be safe to call from the calling thread.

#include <optional>
#include <string>
#include <string_view>

#include "account/oauth.hpp"
#include "common/clock.hpp"

namespace talvenor::manager {

inline constexpr std::string_view kSignInScope = "openid email offline_access";

struct PkceValues {
  std::string code_verifier;  // 32 random bytes, base64url without padding
  std::string code_challenge;
  std::string state;          // 16 random bytes, base64url without padding
};

// base64url (no padding) of the SHA-256 of the verifier's bytes.
std::string pkce_challenge(std::string_view code_verifier);

// None when the random source fails; nothing else stands in for it.
std::optional<PkceValues> make_pkce_values(common::RandomSource& random);

// The client's authorization endpoint with response_type, client_id, redirect_uri, scope, state,
// code_challenge, code_challenge_method and login_hint, in that order, form-encoded.
std::string authorization_url(const account::OAuthClient& client, const PkceValues& values,
                              std::string_view login_hint);

}  // namespace talvenor::manager
