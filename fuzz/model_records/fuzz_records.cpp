// Attachment lists, messages and cards from arbitrary bytes. The first byte picks the reader; a
// value that reads must write, read back and write again to the same bytes (bytes rather than
// values, since a kept attachment may hold NaN).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/attachment.hpp"
#include "model/card.hpp"
#include "model/message.hpp"

using namespace talvenor;

namespace {

// The caller passes the writer because cards go through write_message_card while the other types
// use codec::write_value; both passes must use the same one for the bytes to be comparable.
template <class T, class Write>
void check_round_trip(const T& v, Write&& write) {
  std::string out;
  codec::MsgpackWriter w(out);
  write(v, w);
  codec::MsgpackReader r(out);
  auto back = codec::deserialize_msgpack<T>(r);
  // Leftover bytes also abort: the reader has to consume exactly what the writer produced.
  if (!back || r.remaining() != 0) std::abort();
  std::string again;
  codec::MsgpackWriter w2(again);
  write(*back, w2);
  if (again != out) std::abort();
}

// Decodes the typed value straight from the reader; input bytes left after it are ignored, since
// only the rewritten text is checked for leftovers.
void direct(std::string_view in, bool message) {
  codec::MsgpackReader r(in);
  if (message) {
    if (auto m = codec::deserialize_msgpack<model::Message>(r))
      check_round_trip(*m, [](const auto& v, auto& w) { codec::write_value(w, v); });
  } else if (auto l = model::read_opt_attachments_msgpack(r)) {
    check_round_trip(*l, [](const auto& v, auto& w) { codec::write_value(w, v); });
  }
}

// Decodes one whole generic value first, then builds the typed one from it, so the same input can
// reach both this path and direct.
void buffered(std::string_view in, int which) {
  codec::MsgpackReader r(in);
  codec::DecodedValue v;
  if (!r.read_decoded(v)) return;
  switch (which) {
    case 0:
      if (auto l = model::attachments_from_decoded(v))
        check_round_trip(*l, [](const auto& x, auto& w) { codec::write_value(w, x); });
      break;
    case 1:
      // The flag comes from the input's length, so both settings are reachable without spending a
      // byte: 6 bytes pass true, 7 pass false.
      if (auto m = model::message_from_decoded(v, in.size() % 2 == 0))
        check_round_trip(*m, [](const auto& x, auto& w) { codec::write_value(w, x); });
      break;
    default:
      if (auto c = model::read_message_card(v))
        check_round_trip(*c, [](const auto& x, auto& w) { model::write_message_card(x, w); });
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Must come before data[0] is read and before size - 1, which would wrap around at zero.
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 13 gives 3, the buffered message reader.
  switch (data[0] % 5) {
    case 0:
      direct(in, false);
      break;
    case 1:
      direct(in, true);
      break;
    case 2:
      buffered(in, 0);
      break;
    case 3:
      buffered(in, 1);
      break;
    default:
      buffered(in, 2);
      break;
  }
  return 0;
}
