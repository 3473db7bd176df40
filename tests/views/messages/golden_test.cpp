// The JSON of message views as golden answers shared with the web UI (support/golden.hpp).
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/golden.hpp"

namespace talvenor::views::testing {
namespace {

using talvenor::testing::expect_fixture;

// The writer appends to out by reference, so the closing brace has to be written before out is
// returned. write_message_views_entry writes a key with its value, which is valid JSON only inside
// an open object; hence the begin_object and end_object around it.
std::string views_json(std::string_view key, const std::vector<MessageView>& views) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  write_message_views_entry(w, key, views);
  w.end_object();
  return out;
}

// The node id and version reuse the ids of two groups because any fixed UUID will do here. A
// received file also gets a thumbnail and a deletion time one day after kT0, so passing both
// values of the flag covers the file with and without those optional fields.
model::DriveFile drive_file(std::string name, bool received) {
  model::DriveFile f;
  f.drive = "team";
  f.node_id = kDevs;
  f.version = kOps;
  f.name = std::move(name);
  f.size = 48213;
  f.mime = "application/pdf";
  if (received) {
    f.thumb = "https://drive.example/thumb/1";
    f.received = true;
    f.delete_after = at(86400);
  }
  return f;
}

// A message with a card of every kind, a mention of every target kind, a quote, a list, a
// reaction and a thread summary, in the channel that knows the bot.
model::Message full_message() {
  // The id macros are string literals that the compiler joins with the text around them. The blank
  // line ends the quote before the list, and the list begins at 3, so a start number other than 1
  // has to reach the JSON.
  auto m = message(kAna,
                   "Hi <@" ME_ID "> and <@" BOT_ID ">, see <#" GENERAL_ID "> with <!group:" DEVS_ID
                   ">, <!here> and <!channel>\n"
                   "> quoted **bold** _it_ ~~gone~~ `code` [docs](https://docs.example)\n\n"
                   "3. three\n4. four https://x.example");
  // Any fixed id serves as the client id; kNobody belongs to no user in the account state.
  m.client_msg_id = kNobody;
  m.edited_at = at(90);
  // No root together with a reply count makes this message the start of a thread, not a reply in
  // one.
  m.thread_root_seq = std::nullopt;
  m.reply_count = 3;
  m.last_reply_at = at(600);
  m.pinned = true;
  m.reactions = {{"\xF0\x9F\x8E\x89", 2, {kMe, kBob}}};

  model::MailCard mail;
  mail.from = "boss@example.org";
  mail.from_name = "The Boss";
  mail.subject = "Plan";
  mail.snippet = "See attached";
  mail.sent_at = at(-3600);
  // This file is not received, unlike report.pdf among the attachments, so one message shows both
  // forms of drive_file.
  mail.eml = drive_file("plan.eml", false);
  model::EventCard event;
  event.uid = "evt-1@example.org";
  event.title = "Standup";
  event.starts_at = at(3600);
  event.ends_at = at(4500);
  event.location = "Room 1";
  event.meet_url = "https://meet.example/standup";
  event.organizer = "ana@example.org";
  model::LinkPreview preview;
  preview.url = "https://news.example/a";
  preview.title = "A headline";
  preview.description = "What happened";
  preview.site_name = "News";
  preview.image = "https://news.example/a.png";
  model::MessageCard card;
  card.stripe = "#36a64f";
  card.fallback = "Build 12 passed";
  using B = model::CardBlock;
  // Open carries a URL and leaves the last two values empty. Retry and Later have no URL and carry
  // an action name instead, Retry with the value "12" and Later with none.
  model::CardButton open{"Open", model::CardButtonStyle::Primary, "https://ci.example/12",
                         std::nullopt, std::nullopt};
  model::CardButton retry{"Retry", model::CardButtonStyle::Danger, std::nullopt, "retry", "12"};
  model::CardButton later{"Later", std::nullopt, std::nullopt, "later", std::nullopt};
  card.blocks = {
      {B::Header{"Build *12*"}},
      {B::Text{"Passed for <@" ANA_ID ">", model::CardImage{"https://ci.example/badge.png", "ok"},
               open, "summary"}},
      {B::Fields{{{"Branch", "`main`", false}, {std::nullopt, "took **3 min**", true}}}},
      {B::Image{{"https://ci.example/graph.png", "graph"}, "Timings"}},
      {B::Context{"by <!group:" OPS_ID ">", at(30)}},
      {B::Divider{}},
      {B::Actions{{retry, later}, std::nullopt}},
      {B::Unknown{}},
  };
  // The order here is the order of the cards in the golden file, so moving an entry changes the
  // expected answer.
  m.attachments = {{drive_file("report.pdf", true)},
                   {model::CallCard{"https://meet.example/call", at(5)}},
                   {event},
                   {mail},
                   {preview},
                   {model::UnknownKind{"survey"}},
                   {card}};
  return m;
}

RenderContext fixture_context(const store::ChannelRecord* channel) {
  auto s = account_state();
  // The saved entry and the thread entry must name kGeneral and seq 7, the channel and seq that
  // message() gives, or they would not belong to the message under test.
  s.saved = {{kGeneral, 7, std::nullopt, kT0, std::nullopt}};
  s.threads[{kGeneral, 7}] = {kGeneral, 7, 1, 3};
  std::vector<common::Uuid> ids;
  // The ids have to be collected before the context is built, since build_render_context takes
  // them as input.
  for (const auto& m : {full_message()}) collect_message_user_ids(m, ids);
  auto ctx = build_render_context(s, channel, ids, at(60));
  // These keys repeat the image URLs of the link preview and of the card's image block exactly.
  // The badge image of the card gets no entry, so an image without a stored data URL is covered
  // too.
  ctx.image_urls["https://news.example/a.png"] = "data:image/png;base64,iVBORw==";
  ctx.image_urls["https://ci.example/graph.png"] = "data:image/svg+xml;base64,PHN2Zz4=";
  return ctx;
}

TEST(GoldenViews, MessageWithEveryCardAndMention) {
  auto general = general_record();
  auto ctx = fixture_context(&general);
  auto m = full_message();
  // message() gives each message the same seq and id, so the second one needs its own. Its root is
  // 7, the seq of the first message, which is also passed as the previous message when its view is
  // made.
  auto next = message(kAna, "and one more", at(61));
  next.seq = 8;
  next.id = kBob;
  next.thread_root_seq = 7;
  next.reactions = {};
  auto first = message_view(m, nullptr, ctx);
  expect_fixture("message_full.json", views_json("messages", {first, message_view(next, &m, ctx)}));
}

TEST(GoldenViews, PendingAndFailedEntries) {
  auto ctx = fixture_context(nullptr);
  store::OutboxRow row;
  row.id = kNobody;
  row.channel = kGeneral;
  row.created_at = at(5);
  row.payload = store::OutboxSend{"on my way <@" ANA_ID ">", 7,
                                  {{model::CallCard{"https://meet.example/call", std::nullopt}}}};
  // The view is made before the row is changed below, so one row gives both the pending and the
  // failed entry, each under its own id.
  auto pending = *outbox_message_view(row, ctx);
  row.status = store::OutboxStatus::Failed;
  row.failure = "forbidden";
  row.id = kMsg;
  auto failed = *outbox_message_view(row, ctx);
  expect_fixture("message_pending.json", views_json("upserted", {pending, failed}));
}

TEST(GoldenViews, CodeBlocks) {
  using Code = BlockView::Code;
  // The tokens of the first block join up to exactly its text: "fn", " ", "main" and "() {}" give
  // "fn main() {}". The second has a label equal to its language name, and the third has neither
  // and no tokens. The text "yyy" is built with parentheses, because braces would make a string of
  // two characters.
  std::vector<BlockView> blocks = {
      {Code{"rust", "Rust", "fn main() {}",
            {{TokenKind::Keyword, "fn"},
             {TokenKind::Plain, " "},
             {TokenKind::Function, "main"},
             {TokenKind::Plain, "() {}"}}}},
      {Code{"mystery", "mystery", "x", {{TokenKind::Plain, "x"}}}},
      {Code{std::nullopt, std::nullopt, std::string(3, 'y'), {}}},
  };
  expect_fixture("code_blocks.json", blocks_json(blocks));
}

}  // namespace
}  // namespace talvenor::views::testing
