// A window of 50 messages built into views and written as JSON (mentions resolved to names, code
// highlighted, cards rendered), beside cmark parsing the same bodies and card texts and rendering
// them to HTML. The render context of an account with 500 users and 200 channels is timed on its
// own line.
#include <benchmark/benchmark.h>
#include <cmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/bench_common.hpp"
#include "markdown/chat_corpus.hpp"
#include "views/message_views.hpp"

namespace {

using namespace talvenor;

// Builds one fixed account and one fixed window of messages, then times three things over them:
// building the render context, turning the window into JSON, and cmark on the same texts. The
// account and the messages are function statics, made on first use and then only read, so the
// benchmarks share the same data. The window takes its channel, authors and groups from the
// account, so ids made here from a kind byte and a big-endian number must agree between the two.
// main touches both before the benchmarks run, which keeps their construction out of the timings.
common::Uuid numbered(std::uint8_t kind, std::uint32_t n) {
  common::Uuid u;
  u.bytes[0] = kind;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// The corpus mentions these three users by id.
const char* const kCorpusIds[] = {"0f8fad5b-d9cb-469f-a165-70867728950e",
                                  "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                  "16fd2706-8baf-433b-82eb-8c7fada847da"};

// The channel is kept as a copy beside the state, so callers need not look it up among the 200.
struct Account {
  state::AccountState state;
  store::ChannelRecord channel;
};

const Account& account() {
  static const Account a = [] {
    Account a;
    auto& s = a.state;
    model::Me me;
    me.user.id = numbered(1, 0);
    me.user.display_name = "Me Myself";
    me.prefs.keywords = {"deploy", "standup"};
    s.me = me;
    for (std::uint32_t i = 0; i < 500; ++i) {
      model::User u;
      // The first three users take the ids written in the corpus, so those mentions resolve to
      // Person 0, 1 and 2; the others run from numbered(2, 3) to numbered(2, 499).
      u.id = i < 3 ? *common::parse_uuid(kCorpusIds[i]) : numbered(2, i);
      u.display_name = "Person " + std::to_string(i);
      u.email = "p" + std::to_string(i) + "@example.org";
      s.users.emplace(u.id, u);
      if (i % 4 == 0) s.avatars[u.id] = {"https://a.example/" + std::to_string(i),
                                         "data:image/png;base64,iVBORw0KGgo="};
    }
    // The account's own user goes into the map too, since it writes every third message of the
    // window.
    s.users.emplace(me.user.id, me.user);
    for (std::uint32_t i = 0; i < 200; ++i) {
      store::ChannelRecord c;
      c.id = i < 3 ? *common::parse_uuid(kCorpusIds[i]) : numbered(3, i);
      if (i % 5 == 4) {
        c.kind = model::ChannelKind::Dm;
        // The other member is a user made above: channel 4 pairs with user 7, and the last,
        // channel 199, with user 202. The offset also steps over the three corpus ids.
        c.members = {me.user.id, numbered(2, i + 3)};
      } else {
        c.name = "channel-" + std::to_string(i);
        c.members = {me.user.id};
      }
      s.channels.emplace(c.id, c);
      // Channel 7 is a named one, as 7 % 5 is 2. The bots and saved entries below use its id, so
      // they have to come after this loop.
      if (i == 7) a.channel = c;
    }
    for (std::uint32_t g = 0; g < 20; ++g)
      s.user_groups.push_back({numbered(4, g), "team" + std::to_string(g), "Team", {me.user.id}});
    s.channel_bots[a.channel.id] = {{numbered(5, 0), "CI"}};
    for (std::uint64_t seq = 1; seq < 40; seq += 3) s.saved.push_back({a.channel.id, seq, {}, {}, {}});
    return a;
  }();
  return a;
}

const char* const kCode[] = {
    "```rust\nfn total(items: &[Item]) -> u64 {\n    items.iter().map(|i| i.price * i.count as "
    "u64).sum()\n}\n```",
    "```python\ndef total(items):\n    # the sum of the prices\n    return sum(i.price * i.count "
    "for i in items)\n```",
    "```json\n{\"name\": \"build\", \"steps\": [1, 2, 3], \"ok\": true, \"owner\": null}\n```",
    "```sh\nfor f in *.log; do grep -c ERROR \"$f\" || echo \"none in $f\"; done\n```",
};

// Each feature recurs with its own period in the index, so the mix is the same on each run. The
// corpus must hold at least 50 texts, as it is indexed without a check.
std::vector<model::Message> window() {
  const auto corpus = bench::chat_corpus();
  const auto& a = account();
  std::vector<model::Message> out;
  for (std::uint32_t i = 0; i < 50; ++i) {
    model::Message m;
    m.channel = a.channel.id;
    m.seq = 100 + i;
    m.id = numbered(6, i);
    // Other authors are users 3 to 9, which the account holds. Neighbouring messages never share
    // an author: message 1 is by user 4, message 2 by user 5, message 3 by the account's own user.
    m.author_id = i % 3 == 0 ? a.state.me->user.id : numbered(2, i % 7 + 3);
    // Microseconds, so messages lie 90 seconds apart.
    m.created_at = common::Timestamp{1714550400000000 + static_cast<std::int64_t>(i) * 90000000};
    m.body = corpus[i];
    // The four snippets take turns: messages 2, 7, 12 and 17 get one each, and 22 starts again
    // with the first.
    if (i % 5 == 2) m.body += "\n" + std::string(kCode[(i / 5) % 4]);
    // The remainder keeps the id within the account's 20 groups: message 25 names group 5.
    if (i % 6 == 1) m.body += " cc <!group:" + common::to_string(numbered(4, i % 20)) + ">";
    // The count of 3 must match the three ids listed, the last being the account's own user.
    if (i % 4 == 3) m.reactions = {{"+1", 3, {numbered(2, 5), numbered(2, 6), a.state.me->user.id}}};
    if (i % 5 == 4) {
      // Message 4 gets a file, 9 a link preview, 14 a card, and 19 a file again. Over the window
      // that makes four files, three previews and three cards.
      switch ((i / 5) % 3) {
        case 0: {
          model::DriveFile f;
          f.drive = "team";
          f.name = "report-" + std::to_string(i) + ".pdf";
          f.size = 48213;
          f.mime = "application/pdf";
          m.attachments.push_back({f});
          break;
        }
        case 1: {
          model::LinkPreview p;
          p.url = "https://news.example/" + std::to_string(i);
          p.title = "A headline about the build";
          p.description = "What happened to the **build** and _why_ it broke again.";
          p.site_name = "News";
          p.image = "https://news.example/" + std::to_string(i) + ".png";
          m.attachments.push_back({p});
          break;
        }
        default: {
          model::MessageCard c;
          c.fallback = "Build passed";
          using B = model::CardBlock;
          c.blocks = {{B::Header{"Build passed"}},
                      {B::Text{"Pipeline for <@" + std::string(kCorpusIds[1]) + "> is **green**",
                               std::nullopt, std::nullopt, std::nullopt}},
                      {B::Fields{{{"Branch", "`main`", false}, {"Took", "3 min", false}}}},
                      {B::Context{"by CI at noon", std::nullopt}},
                      {B::Actions{{{"Open", model::CardButtonStyle::Primary,
                                    "https://ci.example/1", std::nullopt, std::nullopt}},
                                  "b1"}}};
          m.attachments.push_back({c});
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<model::Message>& messages() {
  static const std::vector<model::Message> w = window();
  return w;
}

// One list gathers the ids of the whole window, because the context is built once for all
// messages.
std::vector<common::Uuid> requested_ids() {
  std::vector<common::Uuid> ids;
  for (const auto& m : messages()) views::collect_message_user_ids(m, ids);
  return ids;
}

// The texts cmark gets: each body and each card text a card block renders as markdown.
std::vector<std::string> cmark_texts() {
  std::vector<std::string> out;
  for (const auto& m : messages()) {
    out.push_back(m.body);
    for (const auto& a : m.attachments) {
      if (const auto* c = std::get_if<model::MessageCard>(&a.value)) {
        for (const auto& b : c->blocks) {
          // Header and Actions blocks match none of these tests and add nothing. Each card gives
          // four texts, so with three previews and 50 bodies cmark gets 65.
          if (const auto* t = std::get_if<model::CardBlock::Text>(&b.value)) out.push_back(t->text);
          if (const auto* f = std::get_if<model::CardBlock::Fields>(&b.value))
            for (const auto& field : f->fields) out.push_back(field.text);
          if (const auto* x = std::get_if<model::CardBlock::Context>(&b.value))
            out.push_back(x->text);
        }
      } else if (const auto* p = std::get_if<model::LinkPreview>(&a.value)) {
        if (p->description) out.push_back(*p->description);
      }
    }
  }
  return out;
}

void BM_RenderContext(benchmark::State& state) {
  const auto ids = requested_ids();
  const auto& a = account();
  for (auto _ : state) {
    auto ctx = views::build_render_context(a.state, &a.channel, ids);
    benchmark::DoNotOptimize(ctx);
  }
}

void BM_Window_Talvenor(benchmark::State& state) {
  const auto ids = requested_ids();
  const auto& a = account();
  // Built outside the loop, so this timing covers only the views and the JSON.
  const auto ctx = views::build_render_context(a.state, &a.channel, ids);
  const auto& window = messages();
  std::string out;
  std::vector<views::MessageView> built;
  for (auto _ : state) {
    // Clearing rather than redeclaring lets the vector, and the string below, reuse their storage
    // between iterations.
    built.clear();
    const model::Message* previous = nullptr;
    for (const auto& m : window) {
      built.push_back(views::message_view(m, previous, ctx));
      // Points into the static window, so it stays valid; the first message gets null.
      previous = &m;
    }
    out.clear();
    codec::JsonWriter w(out);
    w.begin_object();
    views::write_message_views_entry(w, "messages", built);
    w.end_object();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(out.size());
}

void BM_Window_Cmark(benchmark::State& state) {
  const auto texts = cmark_texts();
  for (auto _ : state) {
    for (const auto& t : texts) {
      cmark_node* doc = cmark_parse_document(t.data(), t.size(), CMARK_OPT_DEFAULT);
      char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT);
      benchmark::DoNotOptimize(html);
      // cmark hands over the HTML as a malloc'd buffer, freed apart from the node tree.
      std::free(html);
      cmark_node_free(doc);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_RenderContext", BM_RenderContext);
  benchmark::RegisterBenchmark("BM_Window_Talvenor", BM_Window_Talvenor);
  benchmark::RegisterBenchmark("BM_Window_Cmark", BM_Window_Cmark);
  std::printf("window: %zu messages, %zu users requested, account of 500 users, 200 channels\n",
              messages().size(), requested_ids().size());
  // These names must stay the same as the registered ones.
  return talvenor::bench::run_with_ratios(argc, argv,
                                          {{"BM_Window_Talvenor", {"BM_Window_Cmark", 1.0}}});
}
