// Every result is [[nodiscard]] and the build makes a dropped one an error: this file compiles as
// it stands, and with REJECT_DROPPED_RESULT it must not.
#include <string_view>

#include "codec/error.hpp"

namespace check {

talvenor::codec::Status accept(std::string_view text) {
  if (text.empty()) return std::unexpected(talvenor::codec::custom_error("empty"));
  return {};
}

talvenor::codec::Status accept_twice(std::string_view text) {
  TV_TRY(accept(text));
#if defined(REJECT_DROPPED_RESULT)
  accept(text);
#else
  (void)accept(text);  // dropped on purpose
#endif
  return {};
}

}  // namespace check
