// The golden vectors of tests/vectors/frames.json, made by @msgpack/msgpack: every server frame
// decodes to the canonical value the script states (or fails with its exact text), and every
// client frame we write matches the script's bytes for the same object.

#include <gtest/gtest.h>


#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/hex.hpp"
#include "protocol/client_frames.hpp"
#include "protocol/read.hpp"
#include "protocol/server_frames.hpp"
#include "support/canonical.hpp"

namespace talvenor::protocol {
namespace {

using talvenor::testing::from_hex;
using talvenor::testing::to_hex;

namespace json = boost::json;
using testing::canonical;



// Parsed on first use and kept for the whole run, so the references handed out stay valid. The
// path is built from the source directory and doesn't depend on where the test is started. If the
// file can't be opened, the text is empty and json::parse throws.
const json::object& vectors() {
  static const json::value v = [] {
    std::ifstream in(TALVENOR_SOURCE_DIR "/tests/vectors/frames.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }();
  return v.as_object();
}

TEST(FrameVectors, ServerFramesDecodeToTheStatedValues) {
  const auto& cases = vectors().at("server").as_array();
  // Guards against a cut-down file, which would otherwise let the loop pass with little or nothing
  // checked.
  ASSERT_GT(cases.size(), 400u);
  for (const auto& c : cases) {
    const auto& o = c.as_object();
    const std::string name(o.at("name").as_string());
    SCOPED_TRACE(name);
    auto got = decode_server_frame(from_hex(o.at("hex").as_string()));
    // Three outcomes: an expected failure compares the error text, an unexpected one reports it,
    // and a success compares the frame. Nothing here stops the test, so one bad vector doesn't
    // hide the rest.
    if (o.contains("error")) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(codec::fmt_codec_error(got.error()), std::string(o.at("error").as_string()));
      }
    } else if (!got) {
      ADD_FAILURE() << codec::fmt_codec_error(got.error());
    } else {
      // Compared as JSON values, with both sides serialised into the message only when they
      // differ.
      EXPECT_TRUE(testing::canonical_frame(*got) == o.at("frame"))
          << " got " << json::serialize(testing::canonical_frame(*got)) << "\nwant "
          << json::serialize(o.at("frame"));
    }
  }
}

TEST(FrameVectors, ReadMarkersReadBack) {
  for (const auto& c : vectors().at("client_reads").as_array()) {
    const auto& o = c.as_object();
    const std::string name(o.at("name").as_string());
    SCOPED_TRACE(name);
    // Named so that the bytes outlive the reader made from them.
    const std::string bytes = from_hex(o.at("hex").as_string());
    codec::MsgpackReader r(bytes);
    auto got = deserialize_read_msgpack(r);
    if (o.contains("error")) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(codec::fmt_decode_error(got.error()), std::string(o.at("error").as_string()));
      }
    } else if (!got) {
      ADD_FAILURE() << codec::fmt_decode_error(got.error());
    } else {
      EXPECT_EQ(canonical(*got), o.at("read"));
    }
  }
}

// U(n) of the script: a fixed identifier per number.
common::Uuid U(int n) {
  common::Uuid u;
  // For n = 2, byte 0 is 2*17 + 0 + 1 = 35. Byte 6 starts as 77 (0x4d) and becomes 0x7d, and byte
  // 8 starts as 91 (0x5b) and becomes 0x9b, once the version 7 and variant bits are set below. The
  // script must use the same formula, or each frame with an identifier mismatches.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>((n * 17 + i * 7 + 1) & 0xff);
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x70;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

model::Attachment file_attachment() {
  model::DriveFile f;
  f.drive = "company";
  f.node_id = U(60);
  f.version = U(70);
  f.name = "a.pdf";
  f.size = 1234;
  f.mime = "application/pdf";
  return model::Attachment{f, std::nullopt};
}

model::Attachment unknown_attachment(std::string kind) {
  return model::Attachment{model::UnknownKind{std::move(kind)}, std::nullopt};
}

// Cases that give no id are encoded with request id 0.
struct ClientCase {
  ClientFrame frame;
  std::uint32_t request_id = 0;
};

// Keys must equal the names in the vector file, and the values must describe the same objects as
// the script. A change to either side needs the same change on the other.
std::map<std::string, ClientCase> client_cases() {
  using namespace client;
  std::map<std::string, ClientCase> m;
  m["hello"] = {Hello{"sess-token", U(2), 42, "0.1.0", {"presence", "calls"}}, 1};
  // The largest 64-bit value, which a signed or floating-point path would not carry unchanged.
  m["hello large user_seq"] = {Hello{"", U(2), 18446744073709551615ull, "0.1.0", {}}};
  m["auth.refresh"] = {AuthRefresh{"t0k3n"}, 2};
  m["channels.warm"] = {ChannelsWarm{{U(10), U(11), U(12)}}};
  m["channels.warm empty"] = {ChannelsWarm{}};
  m["channel.events_since"] = {ChannelEventsSince{U(10), 300, 200}, 3};
  m["channel.events_since without limit"] = {ChannelEventsSince{U(10), 0, std::nullopt}};
  m["msg.send minimal"] = {MsgSend{U(10), U(30), "hello", std::nullopt, std::nullopt}, 4};
  m["msg.send full"] = {
      MsgSend{U(10), U(30), "reply", 5,
              std::vector<model::Attachment>{file_attachment(), unknown_attachment("sticker")}},
      5};
  // An empty list and no list are separate cases, as "msg.send minimal" passes nullopt instead.
  m["msg.send empty attachments"] = {
      MsgSend{U(10), U(30), "x", std::nullopt, std::vector<model::Attachment>{}}};
  m["msg.edit"] = {MsgEdit{U(10), 901, "edited", std::nullopt}, 6};
  m["msg.edit empty attachments"] = {
      MsgEdit{U(10), 901, "edited", std::vector<model::Attachment>{}}};
  m["msg.delete"] = {MsgDelete{U(10), 70000}};
  // The largest 32-bit request id.
  m["reaction.add"] = {ReactionAdd{U(10), 901, ":tada:"}, 4294967295u};
  m["reaction.remove"] = {ReactionRemove{U(10), 901, ":tada:"}};
  m["read"] = {Read{U(10), 901, std::nullopt, false}};
  m["read in thread unread"] = {Read{U(10), 901, 5, true}};
  m["read unread only"] = {Read{U(10), 901, std::nullopt, true}};
  m["typing"] = {client::Typing{U(10), std::nullopt}};
  m["typing in thread"] = {client::Typing{U(10), 5}};
  m["presence.sub"] = {PresenceSub{{U(5), U(6)}}};
  m["call.ring"] = {CallRing{U(10), U(40), "https://meet.example.com/r/abc"}};
  m["call.answer"] = {CallAnswer{U(10), U(40)}};
  m["call.decline"] = {CallDecline{U(10), U(40), std::nullopt}};
  m["call.decline with reply"] = {CallDecline{U(10), U(40), "In a meeting"}};
  m["call.cancel"] = {CallCancel{U(10), U(40)}};
  m["ping"] = {Ping{}};
  m["ping with request id"] = {Ping{}, 7};
  m["pong"] = {Pong{}};
  m["other"] = {Other{"presence.unsub"}};
  return m;
}

TEST(FrameVectors, ClientFramesMatchTheIndependentEncoder) {
  auto cases = client_cases();
  const auto& vs = vectors().at("client").as_array();
  // Equal counts together with the lookup by name mean that, with distinct names in the file, no
  // case on either side goes unchecked.
  ASSERT_EQ(vs.size(), cases.size());
  for (const auto& c : vs) {
    const auto& o = c.as_object();
    const std::string name(o.at("name").as_string());
    SCOPED_TRACE(name);
    auto it = cases.find(name);
    // Reported and skipped, since the end iterator must not be dereferenced below.
    if (it == cases.end()) {
      ADD_FAILURE() << "no frame for the case";
      continue;
    }
    auto bytes = encode_client_frame_bytes(it->second.frame, it->second.request_id);
    EXPECT_TRUE(bytes);
    if (bytes) {
      // Compared as hex, so a mismatch prints readable bytes.
      EXPECT_EQ(to_hex(*bytes), std::string(o.at("hex").as_string()));
    }
  }
}

}  // namespace
}  // namespace talvenor::protocol
