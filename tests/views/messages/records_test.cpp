// The JSON the page reads: keys, their order and the omissions, each case the exact compact text.
#include <gtest/gtest.h>

#include "common/markdown/parser.hpp"
#include "support.hpp"

namespace talvenor::views::testing {
namespace {

// These macros work by joining adjacent literals, so the argument must itself be a string literal
// and not a variable. Ordinary and raw literals can be mixed in one such chain.
#define Q(x) "\"" x "\""
// The author object of the user's own messages. It has no avatarUrl, since account_state() stores
// an avatar for Ana alone.
#define ME_P R"({"guest":false,"id":)" Q(ME_ID) R"(,"name":"Me Myself","kind":"user","isMe":true})"
// The text form of kT0; the two have to change together.
#define T0 Q("2024-05-01T08:00:00Z")
#define P_TEXT(t) R"({"type":"paragraph","inlines":[{"type":"text","text":)" Q(t) "}]}"

struct JsonCase {
  std::string name;
  std::string json;
  std::string expected;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a mismatch, and the name
// tells which case failed.
void expect_json(std::initializer_list<JsonCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

// Without a channel the context is built from the account alone. The tests pass a record where the
// user's role in the channel matters.
RenderContext records_context(const store::ChannelRecord* channel = nullptr) {
  auto s = account_state();
  return build_render_context(s, channel, std::vector<common::Uuid>{kAna, kBob}, at(30));
}

// The row holds a plain send outside any thread, with its id and time fixed, so the pending and
// failed cases differ only in status and failure text.
store::OutboxRow outbox_row(store::OutboxStatus status, std::optional<std::string> failure) {
  store::OutboxRow row;
  row.id = kNobody;
  row.channel = kGeneral;
  row.payload = store::OutboxSend{"hoi", std::nullopt, {}};
  row.status = status;
  row.created_at = kT0;
  row.failure = std::move(failure);
  return row;
}

TEST(MessageViewJson, RecordsKeepTheirKeysOrderAndOmissions) {
  // This view is filled by hand instead of being built from a message, so each optional key can be
  // present at once, even in combinations such as a failure text on a view whose delivery is still
  // "sent".
  MessageView full;
  full.key = kMsg;
  full.channel_id = kGeneral;
  full.seq = 7;
  full.id = kMsg;
  full.author = {false, kAna, "Ana", model::AuthorKind::User, "data:image/png;base64,QQ==", false};
  full.created_at = kT0;
  full.edited_at = at(60);
  full.blocks = {{BlockView::Paragraph{{{SpanView::Text{"hi"}}}}}};
  full.cards = {{CardView::Call{"https://meet.example/r", kT0}}};
  // The emoji is given as escaped UTF-8 bytes. In the expected text it stands in an ordinary
  // literal between raw ones, since a raw literal would keep the backslashes.
  full.reactions = {{"\xF0\x9F\x91\x8D", 2, true, {"Ana", "Me Myself"}}};
  full.thread_root_seq = 3;
  full.thread = ThreadSummaryView{2, at(120), true};
  // grouped and canEdit are left at false, and the expected text shows that a false flag is still
  // written, not omitted.
  full.pinned = full.saved = full.mentions_me = full.can_delete = true;
  full.failure = "x";

  auto ctx = records_context();
  auto pending = outbox_message_view(outbox_row(store::OutboxStatus::Queued, std::nullopt), ctx);
  auto failed = outbox_message_view(outbox_row(store::OutboxStatus::Failed, "forbidden"), ctx);
  auto failed_silent =
      outbox_message_view(outbox_row(store::OutboxStatus::Failed, std::nullopt), ctx);
  // The dereferences below need all three views to exist, so the test stops here if one is
  // missing.
  ASSERT_TRUE(pending && failed && failed_silent);

  // A manager is the stronger case for a deleted message: canDelete must come out false even with
  // that role.
  auto manager = general_record(model::ChannelRole::Manager);
  auto managed = records_context(&manager);
  // The saved key is put straight into the finished context and must match the channel and seq 7
  // that message() sets.
  managed.saved_keys.insert({kGeneral, 7});
  // The deleted message still carries a body with a mention and a call card. The expected view
  // drops both and has mentionsMe false, but keeps the reactions, the thread summary, the pin and
  // the saved flag. Its thread has no lastReplyAt, as only the reply count is set.
  auto gone = message(kAna, "gone <!here>");
  gone.deleted_at = at(10);
  gone.pinned = true;
  gone.reply_count = 1;
  gone.reactions = {{"x", 1, {kMe}}};
  gone.attachments = {{model::CallCard{"https://meet.example/r", std::nullopt}}};

  // The outbox cases have no seq and no id, because the row is not yet a stored message; their key
  // is the row's own id. A failed row without a text differs from the failed one just by the
  // absent failure key, so the page must take the state from delivery. Key order counts, since the
  // comparison is on plain text.
  expect_json({
      {"every optional key", json_of(full),
       R"({"key":)" Q(MSG_ID) R"(,"channelId":)" Q(GENERAL_ID) R"(,"seq":7,"id":)" Q(MSG_ID)
       R"(,"author":{"guest":false,"id":)" Q(ANA_ID)
       R"(,"name":"Ana","kind":"user","avatarUrl":"data:image/png;base64,QQ==","isMe":false},)"
       R"("createdAt":)" T0 R"(,"editedAt":"2024-05-01T08:01:00Z","deleted":false,"blocks":[)"
       P_TEXT("hi") R"(],"cards":[{"type":"call","url":"https://meet.example/r","startedAt":)" T0
       R"(}],"reactions":[{"emoji":")" "\xF0\x9F\x91\x8D" R"(","count":2,"mine":true,)"
       R"("names":["Ana","Me Myself"]}],"threadRootSeq":3,"thread":{"replyCount":2,)"
       R"("lastReplyAt":"2024-05-01T08:02:00Z","unread":true},"pinned":true,"saved":true,)"
       R"("mentionsMe":true,"grouped":false,"canEdit":false,"canDelete":true,)"
       R"("delivery":"sent","failure":"x"})"},
      {"pending", json_of(*pending),
       R"({"key":)" Q(NOBODY_ID) R"(,"channelId":)" Q(GENERAL_ID) R"(,"author":)" ME_P
       R"(,"createdAt":)" T0 R"(,"deleted":false,"blocks":[)" P_TEXT("hoi")
       R"(],"cards":[],"reactions":[],"pinned":false,"saved":false,"mentionsMe":false,)"
       R"("grouped":false,"canEdit":false,"canDelete":true,"delivery":"pending"})"},
      {"failed", json_of(*failed),
       R"({"key":)" Q(NOBODY_ID) R"(,"channelId":)" Q(GENERAL_ID) R"(,"author":)" ME_P
       R"(,"createdAt":)" T0 R"(,"deleted":false,"blocks":[)" P_TEXT("hoi")
       R"(],"cards":[],"reactions":[],"pinned":false,"saved":false,"mentionsMe":false,)"
       R"("grouped":false,"canEdit":false,"canDelete":true,"delivery":"failed",)"
       R"("failure":"forbidden"})"},
      {"failed without a text", json_of(*failed_silent),
       R"({"key":)" Q(NOBODY_ID) R"(,"channelId":)" Q(GENERAL_ID) R"(,"author":)" ME_P
       R"(,"createdAt":)" T0 R"(,"deleted":false,"blocks":[)" P_TEXT("hoi")
       R"(],"cards":[],"reactions":[],"pinned":false,"saved":false,"mentionsMe":false,)"
       R"("grouped":false,"canEdit":false,"canDelete":true,"delivery":"failed"})"},
      {"deleted", json_of(message_view(gone, nullptr, managed)),
       R"({"key":)" Q(MSG_ID) R"(,"channelId":)" Q(GENERAL_ID) R"(,"seq":7,"id":)" Q(MSG_ID)
       R"(,"author":{"guest":false,"id":)" Q(ANA_ID)
       R"(,"name":"Ana","kind":"user","avatarUrl":"data:image/png;base64,QQ==","isMe":false},)"
       R"("createdAt":)" T0 R"(,"deleted":true,"blocks":[],"cards":[],)"
       R"("reactions":[{"emoji":"x","count":1,"mine":true,"names":["Me Myself"]}],)"
       R"("thread":{"replyCount":1,"unread":false},"pinned":true,"saved":true,)"
       R"("mentionsMe":false,"grouped":false,"canEdit":false,"canDelete":false,)"
       R"("delivery":"sent"})"},
  });
}

TEST(MessageViewJson, BlocksAndSpans) {
  using Code = BlockView::Code;
  // The first item has no inlines and must stay in the JSON as an empty array. Dropping it would
  // shift the items after it.
  std::vector<BlockView> empty_item = {
      {BlockView::List{false, 1, {{}, {{SpanView::Text{"a"}}}}}}};
  auto ctx = records_context();
  // Missing values are left out as keys: no lang or label without an info string, and no tokens
  // when the token list is empty. An unordered list still writes its start. The later cases go
  // through the parser and render_blocks, so they also fix what the markup turns into: a single
  // newline becomes a lineBreak, and <!channel> becomes a mention of everyone with me true.
  expect_json({
      {"code without info", blocks_json({{Code{std::nullopt, std::nullopt, "x", {}}}}),
       R"([{"type":"code","text":"x"}])"},
      {"code without tokens", blocks_json({{Code{"rust", "Rust", "fn", {}}}}),
       R"([{"type":"code","lang":"rust","label":"Rust","text":"fn"}])"},
      {"code with tokens",
       blocks_json({{Code{"rust", "Rust", "fn", {{TokenKind::Keyword, "fn"}}}}}),
       R"([{"type":"code","lang":"rust","label":"Rust","text":"fn",)"
       R"("tokens":[{"kind":"keyword","text":"fn"}]}])"},
      {"empty list item", blocks_json(empty_item),
       R"([{"type":"list","ordered":false,"start":1,"items":[[],[{"type":"text","text":"a"}]]}])"},
      {"everyone", blocks_json(render_blocks(common::parse_markdown("<!channel>"), ctx)),
       R"([{"type":"paragraph","inlines":[{"type":"mention","target":{"type":"everyone"},)"
       R"("label":"channel","me":true}]}])"},
      {"quote, ordered list, styles",
       blocks_json(render_blocks(common::parse_markdown("> **a** _b_ ~~c~~ `d`\n\n3. x\n4. y"),
                                 ctx)),
       R"([{"type":"quote","blocks":[{"type":"paragraph","inlines":[{"type":"bold",)"
       R"("children":[{"type":"text","text":"a"}]},{"type":"text","text":" "},{"type":"italic",)"
       R"("children":[{"type":"text","text":"b"}]},{"type":"text","text":" "},{"type":"strike",)"
       R"("children":[{"type":"text","text":"c"}]},{"type":"text","text":" "},)"
       R"({"type":"code","text":"d"}]}]},{"type":"list","ordered":true,"start":3,)"
       R"("items":[[{"type":"text","text":"x"}],[{"type":"text","text":"y"}]]}])"},
      {"links and a line break",
       blocks_json(render_blocks(common::parse_markdown("https://a.example\n[**x**](https://b.example)"),
                                 ctx)),
       R"([{"type":"paragraph","inlines":[{"type":"link","url":"https://a.example",)"
       R"("children":[{"type":"text","text":"https://a.example"}]},{"type":"lineBreak"},)"
       R"({"type":"link","url":"https://b.example","children":[{"type":"bold",)"
       R"("children":[{"type":"text","text":"x"}]}]}]}])"},
  });
}

// A stored body is written from its shared parsed tree, with its mentions and code blocks
// rendered beside it: the text must be the one its rendered blocks give, each mention and code
// block in its own place, and the blocks read back must be those blocks.
TEST(MessageViewJson, BlocksFromTheSharedTreeAreTheRenderedOnes) {
  // The record is passed so that the channel's bot can be resolved; one of the bodies mentions it.
  const auto general = general_record();
  auto s = account_state();
  const auto ctx = build_render_context(s, &general, std::vector<common::Uuid>{kAna, kBob}, at(30));
  // The bodies mix ids the context knows with NOBODY_ID, which it does not, and put mentions
  // inside bold, strike and link text. Several place code blocks before, between or after mentions
  // or inside a quote, where a mix-up in the order of the rendered pieces would show. Quotes, a
  // backslash, a control character and a tab test the JSON escaping.
  const std::string bodies[] = {
      "",
      "plain words",
      "<@" ANA_ID "> then <@" ME_ID "> then <@" BOT_ID "> then <@" NOBODY_ID ">",
      "<#" GENERAL_ID "> <#" NOBODY_ID "> <!group:" DEVS_ID "> <!group:" OPS_ID "> <!here>",
      "**<@" ANA_ID "> _<!channel>_** ~~<@" BOB_ID ">~~ [see <@" ME_ID ">](https://x.example)",
      "https://a.example\nline two `code` \"quoted\" back\\slash \x01 tab\t\u00e9",
      "```rust\nfn main() {}\n```\n<@" ANA_ID ">\n```\nplain\n```",
      "```sh\nls -l\n```",
      "> ```rust\n> let x = 1;\n> ```",
      "> quoted <@" BOB_ID ">\n> ```sh\n> ls -l\n> ```\n\n2. <!here>\n3. b\n\n- x\n- <@" ANA_ID ">",
  };
  for (const auto& body : bodies) {
    // One parsed tree feeds both paths, so a difference can come only from rendering or writing,
    // not from parsing. It is shared and const because the message blocks are rendered from the
    // tree itself.
    auto parsed =
        std::make_shared<const common::ParsedMarkdown>(common::parse_markdown_with_mentions(body));
    const auto expected = render_blocks(parsed->blocks, ctx);
    const MessageBlocks blocks = render_message_blocks(parsed, ctx);
    std::string json;
    codec::JsonWriter w(json);
    blocks.write_json(w);
    // The three checks cover separate paths: the JSON written directly from the tree, the blocks
    // read back as a list, and equality between a value made from the tree and one made from
    // finished blocks.
    EXPECT_EQ(json, blocks_json(expected)) << body;
    EXPECT_EQ(blocks.rendered(), expected) << body;
    EXPECT_EQ(blocks, MessageBlocks(expected)) << body;
  }
}

}  // namespace
}  // namespace talvenor::views::testing
