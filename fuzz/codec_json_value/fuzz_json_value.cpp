// A JSON text read as a value tree; a tree writes back (compact and pretty) to text that reads to
// the same tree, and reads as a buffered value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/codec.hpp"

using namespace talvenor::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto tree = parse_json_value(input);
  if (!tree) {
    (void)fmt_decode_error(tree.error());
    return 0;
  }
  for (int indent : {0, 2}) {
    std::string out;
    write_json_value_tree(*tree, out, indent);
    auto again = parse_json_value(out);
    if (!again || !(*again == *tree)) std::abort();
  }
  JsonValue copy = *tree;
  DecodedValue held = to_decoded(std::move(copy));
  std::string packed;
  MsgpackWriter w(packed);
  w.write_decoded(held);
  auto back = decode_value(packed, kStoredRow);
  if (back) {
    std::string again;
    MsgpackWriter w2(again);
    w2.write_decoded(*back);
    if (again != packed) std::abort();
  }
  return 0;
}
