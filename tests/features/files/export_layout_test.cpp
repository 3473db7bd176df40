// The export lays out each message's compact text itself instead of reading it back into a value
// tree; these cases hold its bytes to the tree's pretty form, where the text's own bytes could
// mislead a scan: quotes, backslashes and brackets inside strings, empty containers, deep cards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "features/files/export.hpp"

namespace talvenor::features::files {
namespace {

model::Message with_texts(std::uint64_t seq, std::string_view body, std::string_view name) {
  const std::string json = fmt::format(
      R"({{"channel":"11111111-1111-4111-8111-111111111111","seq":{},)"
      R"("id":"44444444-4444-4444-8444-444444444444","author_id":"22222222-2222-4222-8222-222222222222",)"
      R"("author_kind":"bot","author_name":{},"body":{},"attachments":[)"
      R"({{"kind":"file","data":{{"drive":"d","node_id":"33333333-3333-4333-8333-333333333333",)"
      R"("version":"33333333-3333-4333-8333-333333333333","name":{},"size":0,"mime":"m"}}}},)"
      R"({{"kind":"card","data":{{"fallback":{},"blocks":[{{"type":"fields","fields":[)"
      R"({{"title":{},"text":"v","wide":true}}]}},{{"type":"actions","buttons":[]}},{{"type":"divider"}}]}}}}],)"
      R"("reactions":[{{"emoji":{},"count":1,"users":[]}}],"pinned":true,"reply_count":3,)"
      R"("created_at":"2026-12-01T10:00:00.000001Z"}})",
      seq, codec::json_string(name), codec::json_string(body), codec::json_string(name),
      codec::json_string(body), codec::json_string(name), codec::json_string(name));
  auto m = codec::parse_json_record<model::Message>(json);
  EXPECT_TRUE(m) << (m ? "" : codec::fmt_decode_error(m.error()));
  return m.value_or(model::Message{});
}

// The document as the value tree of the same messages writes it.
std::string tree_document(const model::rest::ChannelDetailsView& channel,
                          common::Timestamp exported_at,
                          const std::vector<model::Message>& messages) {
  codec::JsonValue::Object top;
  top.emplace_back("channel", model::rest::channel_details_to_value(channel));
  top.emplace_back("exported_at", codec::JsonValue(common::to_string(exported_at)));
  top.emplace_back("files", codec::JsonValue(std::string(kExportFilesNote)));
  top.emplace_back("format", codec::JsonValue(std::string(kExportFormat)));
  top.emplace_back("messages", export_message_values(messages));
  std::string out;
  codec::write_json_value_tree(codec::JsonValue::object(std::move(top)), out, 2);
  return out;
}

TEST(ExportLayout, SameBytesAsTheValueTree) {
  struct Case {
    std::string_view body;
    std::string_view name;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "a.txt"},
           {"", ""},
           {R"(say "hi")", R"(x\)"},                 // a name ending in a backslash
           {R"(\")", R"(\\)"},                       // backslash before a quote, two backslashes
           {R"(}],{["a":1]})", R"(",")"},            // structure inside strings
           {"tab\there\nline\x01\x1f", "\x7f"},     // escaped control bytes
           {"é 👍 \u2028", "ü"},
       }) {
    model::rest::ChannelDetailsView channel;
    channel.label = c.name;
    channel.topic = std::string(c.body);
    const std::vector<model::Message> messages{with_texts(1, c.body, c.name),
                                               with_texts(2, c.name, c.body)};
    const auto at = *common::parse_rfc3339("2026-12-17T23:00:00.5Z");
    EXPECT_EQ(write_export_document(channel, at, messages), tree_document(channel, at, messages))
        << c.body << " / " << c.name;
  }
}

TEST(ExportLayout, EmptyConversation) {
  const model::rest::ChannelDetailsView channel;
  const common::Timestamp at{0};
  const auto text = write_export_document(channel, at, {});
  EXPECT_EQ(text, tree_document(channel, at, {}));
  EXPECT_TRUE(text.ends_with("\"messages\": []\n}"));
}

// What is kept while collecting is the compact text the size counts, in collection order, and
// the sort orders those texts by seq.
TEST(ExportLayout, CollectedTextsSortBySeq) {
  ExportState state;
  for (std::uint64_t seq : {3, 1, 3, 2})
    ASSERT_TRUE(export_channel_json(with_texts(seq, fmt::format("m{}", state.messages.size()), "n"),
                                    state));
  EXPECT_EQ(state.total_bytes, state.compact.size());
  sort_export(state);
  std::vector<std::string> bodies;
  for (const auto& m : state.messages) {
    auto back = codec::parse_json_record<model::Message>(
        std::string_view(state.compact).substr(m.offset, m.size));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, m.seq);
    bodies.push_back(back->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"m1", "m3", "m0"}));
}

}  // namespace
}  // namespace talvenor::features::files
