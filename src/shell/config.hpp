#pragma once
// The program's identity and the values the build fixes: names, version, the two app-link
// schemes, the page's content security policy. The maker's domain and hosts are build settings
// (CMake cache variables) so development builds and tests can point at local servers.

#include <cstdint>
#include <string>
#include <string_view>

#ifndef TALVENOR_APP_ID
#define TALVENOR_APP_ID "com.morquel.talvenor"
#endif
#ifndef TALVENOR_SIGNIN_SCHEME
#define TALVENOR_SIGNIN_SCHEME "com.morquel.signin"
#endif
#ifndef TALVENOR_DEFAULT_SERVICE
#define TALVENOR_DEFAULT_SERVICE "https://chat.morquel.com"
#endif
#ifndef TALVENOR_UPDATE_ORIGIN
#define TALVENOR_UPDATE_ORIGIN "https://updates.morquel.com"
#endif
#ifndef TALVENOR_UPDATE_PUBKEY
#define TALVENOR_UPDATE_PUBKEY                                                              \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkVBODVFNEJCMjkzMDk0MwpSV1JEQ1pPeVMxNm9M" \
  "bVZHdmpyNEsvYllNSUVPU2c0NEhsaG1kaytUV1RWRExobmg3cjNwTmNoWgo="
#endif
#ifndef TALVENOR_UPDATE_LARGEST
#define TALVENOR_UPDATE_LARGEST 268435456
#endif
#ifndef TALVENOR_INVITATION_PREFIX
#define TALVENOR_INVITATION_PREFIX "tvinv_"
#endif

namespace talvenor::shell {

inline constexpr std::string_view kProductName = "morquel Talvenor";
inline constexpr std::string_view kProgramName = "morquel-talvenor";
inline constexpr std::string_view kVersion = "0.1.11";
// A valid GApplication id and a valid URL scheme at once: it names the data directory, the
// single running instance and the guest-invitation links.
inline constexpr std::string_view kAppId = TALVENOR_APP_ID;
// The browser sign-in returns to kSigninScheme + ":/oauth".
inline constexpr std::string_view kSigninScheme = TALVENOR_SIGNIN_SCHEME;
inline constexpr std::string_view kDefaultService = TALVENOR_DEFAULT_SERVICE;
inline constexpr std::string_view kInvitationPrefix = TALVENOR_INVITATION_PREFIX;
// The updater: the update service's https origin, the release key's public half (the base64
// text of its minisign public-key file) and the largest package it downloads, in bytes.
inline constexpr std::string_view kUpdateOrigin = TALVENOR_UPDATE_ORIGIN;
inline constexpr std::string_view kUpdatePublicKey = TALVENOR_UPDATE_PUBKEY;
inline constexpr std::uint64_t kLargestPackage = TALVENOR_UPDATE_LARGEST;
// The page's own scheme: neither app-link scheme, so no link from outside can open a page.
inline constexpr std::string_view kPageScheme = "talvenor-app";
// The origin through which IPC would travel where the custom scheme cannot carry it.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kTrayId = "talvenor-tray";
inline constexpr std::string_view kMainWindow = "main";

static_assert(kInvitationPrefix.size() == 6);

// The app-link schemes in their registration order.
inline constexpr std::string_view kLinkSchemes[] = {kSigninScheme, kAppId};

// The ten directives joined by "; ", then the hashes of the scripts the shell injects.
std::string content_security_policy();

}  // namespace talvenor::shell
