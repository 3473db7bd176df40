// A message body and attachments from arbitrary bytes through the message view builder and its
// JSON writer: nothing fails or crashes, the JSON reads back as one object with the message's
// keys, and every code block's tokens join to its text.
//
// Input: the body, then optionally a NUL byte and the JSON array of the attachments (an array
// that does not read leaves the message without attachments).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "model/attachment.hpp"
#include "views/message_views.hpp"

using namespace talvenor;

namespace {

struct Attachments {
  std::vector<model::Attachment> attachments;
};
BOOST_DESCRIBE_STRUCT(Attachments, (), (attachments))

}  // namespace

template <>
struct talvenor::codec::RecordTraits<Attachments> {
  static constexpr auto spec = record_spec("Attachments");
};

namespace {

common::Uuid id(std::uint8_t last) {
  common::Uuid u;
  u.bytes[0] = 0x10;
  u.bytes[15] = last;
  return u;
}

const views::RenderContext& context() {
  static const views::RenderContext ctx = [] {
    state::AccountState s;
    model::Me me;
    me.user.id = id(1);
    me.user.display_name = "Me";
    me.prefs.keywords = {"deploy", "\xC3\x89t\xC3\xA9"};
    s.me = me;
    model::User ana;
    ana.id = id(2);
    ana.display_name = "Ana";
    s.users.emplace(ana.id, ana);
    store::ChannelRecord channel;
    channel.id = id(3);
    channel.name = "general";
    channel.members = {id(1), id(2)};
    s.channels.emplace(channel.id, channel);
    s.user_groups = {{id(4), "devs", "Devs", {id(1)}}};
    s.channel_bots[channel.id] = {{id(5), "Bot"}};
    std::vector<common::Uuid> ids{id(2)};
    auto ctx = views::build_render_context(s, &channel, ids, common::Timestamp{0});
    ctx.image_urls["https://i.example/a.png"] = "data:image/png;base64,AA==";
    return ctx;
  }();
  return ctx;
}

void fail(const char* what, const std::string& json) {
  std::fprintf(stderr, "%s\n%s\n", what, json.c_str());
  std::abort();
}

void check_tokens(const std::vector<views::BlockView>& blocks, const std::string& json) {
  for (const auto& b : blocks) {
    if (const auto* code = std::get_if<views::BlockView::Code>(&b.value)) {
      if (code->tokens.empty()) continue;
      std::string joined;
      for (const auto& t : code->tokens) joined += t.text;
      if (joined != code->text) fail("tokens do not join to the code text", json);
    } else if (const auto* quote = std::get_if<views::BlockView::Quote>(&b.value)) {
      check_tokens(quote->blocks, json);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  model::Message m;
  m.channel = id(3);
  m.seq = 9;
  m.id = id(9);
  m.author_id = id(2);
  m.body = std::string(input.substr(0, nul));
  if (nul != std::string_view::npos) {
    const std::string wrapped =
        "{\"attachments\":" + std::string(input.substr(nul + 1)) + "}";
    if (auto read = codec::parse_json_record<Attachments>(wrapped))
      m.attachments = std::move(read->attachments);
  }
  m.reactions = {{"x", 1, {id(1)}}};
  const auto& ctx = context();
  const auto view = views::message_view(m, &m, ctx);
  const std::string json = views::message_view_json(view);
  auto back = codec::parse_json_value(json);
  if (!back || back->kind() != codec::JsonValue::Kind::Object || !back->find("key") ||
      !back->find("delivery"))
    fail("the view's JSON does not read back as the message's object", json);
  check_tokens(view.blocks.rendered(), json);
  (void)views::message_preview_text(m.body, ctx);
  (void)views::message_summary_text(m);
  return 0;
}
