// The account list and local preferences readers on arbitrary bytes: no crash, and whatever reads
// is written as a file that reads back to the same value and writes the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manager/local_prefs.hpp"
#include "state/account_record.hpp"

namespace {

using namespace talvenor;

template <class Parse, class Format>
void check(std::string_view input, Parse parse, Format format) {
  auto first = parse(input);
  if (!first) return;
  const std::string text = format(*first);
  auto second = parse(text);
  if (!second || !(*second == *first)) std::abort();
  if (format(*second) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, state::parse_accounts_json,
        [](const auto& records) { return state::format_accounts_json(records); });
  check(input, manager::parse_prefs_json, manager::format_prefs_json);
  return 0;
}
