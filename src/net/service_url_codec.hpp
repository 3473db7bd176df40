#pragma once
// A ServiceUrl in records: written as its text, read back through validate_service_url, whose
// message becomes the reader's error.

#include "codec/codec.hpp"
#include "net/service_url.hpp"

namespace talvenor::codec {
template <>
struct ValueCodec<net::ServiceUrl> {
  template <class Src>
  static Status read(Src& s, net::ServiceUrl& out) {
    std::string text;
    TV_TRY(s.read_string(text));
    auto url = net::validate_service_url(text);
    if (!url)
      return std::unexpected(s.after_value(custom_error(net::fmt_account_error(url.error()))));
    out = std::move(*url);
    return {};
  }
  static void write_msgpack(MsgpackWriter& w, const net::ServiceUrl& u) { w.write_str(u.url); }
  static void write_json(JsonWriter& w, const net::ServiceUrl& u) { w.string(u.url); }
};
}  // namespace talvenor::codec
