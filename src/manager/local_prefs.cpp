/*
 * Turns the preferences into pretty JSON text and back through the codec, following the header's
 * record traits.
 */
#include "manager/local_prefs.hpp"

namespace talvenor::manager {

std::string format_prefs_json(const LocalPrefs& prefs) {
  std::string out;
  out.reserve(128);
  codec::write_json_pretty(prefs, out);
  return out;
}

codec::Result<LocalPrefs> parse_prefs_json(std::string_view text) {
  return codec::parse_json_record<LocalPrefs>(text);
}

}  // namespace talvenor::manager
