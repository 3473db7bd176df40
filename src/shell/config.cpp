/*
 * Builds two texts from the fixed configuration: the page's content security policy, with a hash
 * computed from the page script, and a product name for the device.
 */
#include "shell/config.hpp"

#include <glib.h>

#include "common/unicode.hpp"
#include "shell/detail/page_script.hpp"
#include "shell/setup_values.hpp"

namespace talvenor::shell {

std::string content_security_policy() {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  // Computed from the script's own bytes, so editing kPageScript changes the policy with it; a
  // script-src hash admits an inline script only on an exact match.
  g_checksum_update(sum, reinterpret_cast<const guchar*>(detail::kPageScript.data()),
                    static_cast<gssize>(detail::kPageScript.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string hash = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return "default-src 'self'; script-src 'self' " + hash +
         "; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self' ipc: " +
         std::string(kIpcOrigin) +
         "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
}

std::string device_name(const char* user, const char* username) {
  const char* name = user && common::is_valid_utf8(user) ? user : nullptr;
  // username is tried only when user is null or not valid UTF-8. With "dev" the result ends in
  // "(Linux, dev)", with neither in "(Linux)".
  if (!name && username && common::is_valid_utf8(username)) name = username;
  std::string out = std::string(kProductName) + " (Linux";
  if (name && *name) out += std::string(", ") + name;
  return out + ")";
}

}  // namespace talvenor::shell
