// The builders on an account state built in memory and a store on a temporary file: grouping,
// rights, reactions, mentions of the user, labels, the store look-ups and the texts.
#include <gtest/gtest.h>

#include "common/markdown/parser.hpp"
#include "support.hpp"

namespace talvenor::views::testing {
namespace {

using K = model::AuthorKind;

// Asks for Ana, Bob and the user. Other people in the state are not loaded into the context, so
// tests that need them must call build_render_context with their own ids.
RenderContext context(const state::AccountState& s, const store::ChannelRecord* channel,
                      common::Timestamp now = at(30)) {
  return build_render_context(s, channel, std::vector<common::Uuid>{kAna, kBob, kMe}, now);
}

// The account state is a temporary that is gone once this returns, so the context must not depend
// on it staying alive.
RenderContext context(const store::ChannelRecord* channel = nullptr) {
  return context(account_state(), channel);
}

TEST(MessageViews, GroupingUnderOneAuthorHeader) {
  auto ctx = context();
  auto first = message(kAna, "a");
  struct Case {
    std::string name;
    model::Message previous;
    // Counted from the time of `previous`, in microseconds. The limit is exclusive: 299'999'999
    // still groups and 300'000'000, exactly five minutes, does not. A negative gap, a message
    // dated before its predecessor, groups as well.
    std::int64_t gap_micros;
    bool grouped;
  };
  // Takes the message by value, so `first` stays unchanged and can be used again in the table.
  auto named = [](model::Message m, K kind, std::optional<std::string> name) {
    m.author_kind = kind;
    m.author_name = std::move(name);
    return m;
  };
  auto deleted = first;
  deleted.deleted_at = kT0;
  auto other = message(kBob, "b");
  const Case cases[] = {
      {"same author", first, 60'000'000, true},
      {"just inside five minutes", first, 299'999'999, true},
      {"five minutes", first, 300'000'000, false},
      {"earlier than the previous", first, -3'600'000'000, true},
      {"previous deleted", deleted, 1, false},
      {"other author", other, 1, false},
      {"other kind", named(first, K::Bot, std::nullopt), 1, false},
      {"one named", named(first, K::User, "Ann"), 1, false},
  };
  for (const auto& c : cases) {
    auto m = message(kAna, "b", {c.previous.created_at.micros + c.gap_micros});
    auto v = message_view(m, &c.previous, ctx);
    EXPECT_EQ(v.grouped, c.grouped) << c.name;
    // The avatar belongs to the header, so a grouped message carries none and one that starts a
    // group has it.
    EXPECT_EQ(v.author.avatar_url.has_value(), !c.grouped) << c.name;
  }
  // The same id and kind are not enough: under one bot id, "CI" after "CI" groups, but "CD" after
  // "CI" starts a new header.
  auto bot = named(first, K::Bot, "CI");
  EXPECT_TRUE(message_view(named(first, K::Bot, "CI"), &bot, ctx).grouped);
  EXPECT_FALSE(message_view(named(first, K::Bot, "CD"), &bot, ctx).grouped);
  // With no previous message there is nothing to group with, so the header is shown.
  auto v = message_view(first, nullptr, ctx);
  EXPECT_FALSE(v.grouped);
  EXPECT_EQ(v.author.avatar_url, "data:image/png;base64,QQ==");
}

TEST(MessageViews, EditAndDeleteRights) {
  auto s = account_state();
  auto member = general_record();
  auto manager = general_record(model::ChannelRole::Manager);
  struct Case {
    std::string name;
    common::Uuid author;
    // No value means that editing is not limited in time, while 0 means that it is not possible at
    // all.
    std::optional<std::uint32_t> window;
    std::int64_t age_seconds;
    model::Role company;
    const store::ChannelRecord* channel;
    bool can_edit;
    bool can_delete;
  };
  // The window is exclusive at its end: with 60 seconds an age of 59 may edit and an age of 60 may
  // not. A message dated in the future counts as inside. The window does not touch deleting.
  // Managers, admins and owners may delete the messages of others but not edit them, and company
  // rights hold without a channel.
  const Case cases[] = {
      {"own, no window", kMe, std::nullopt, 100000, model::Role::Member, &member, true, true},
      {"own, window 0", kMe, 0, 0, model::Role::Member, &member, false, true},
      {"own, inside the window", kMe, 60, 59, model::Role::Member, &member, true, true},
      {"own, window passed", kMe, 60, 60, model::Role::Member, &member, false, true},
      {"own, from the future", kMe, 60, -100, model::Role::Member, &member, true, true},
      {"other, channel manager", kAna, std::nullopt, 0, model::Role::Member, &manager, false, true},
      {"other, company admin", kAna, std::nullopt, 0, model::Role::Admin, &member, false, true},
      {"other, company owner", kAna, std::nullopt, 0, model::Role::Owner, &member, false, true},
      {"other, member", kAna, std::nullopt, 0, model::Role::Member, &member, false, false},
      {"other, guest", kAna, std::nullopt, 0, model::Role::Guest, &member, false, false},
      {"other, no channel, member", kAna, std::nullopt, 0, model::Role::Member, nullptr, false,
       false},
      {"other, no channel, admin", kAna, std::nullopt, 0, model::Role::Admin, nullptr, false, true},
  };
  for (const auto& c : cases) {
    s.edit_window_seconds = c.window;
    s.me->user.role = c.company;
    // Built anew in each round, after the state is changed, since the window and the role reach
    // the view through the context. The age comes from moving the context's clock, not the
    // message.
    auto ctx = context(s, c.channel, at(c.age_seconds));
    auto v = message_view(message(c.author, "x"), nullptr, ctx);
    EXPECT_EQ(v.can_edit, c.can_edit) << c.name;
    EXPECT_EQ(v.can_delete, c.can_delete) << c.name;
  }
  // A bot message under the user's own id is not the user's.
  s.edit_window_seconds.reset();
  // The last case leaves the user as company admin, who may delete any message here. Without this
  // reset can_delete would be true for a reason that has nothing to do with authorship.
  s.me->user.role = model::Role::Member;
  auto bot = message(kMe, "x");
  bot.author_kind = K::Bot;
  auto v = message_view(bot, nullptr, context(s, &member));
  EXPECT_FALSE(v.can_edit);
  EXPECT_FALSE(v.can_delete);
  EXPECT_FALSE(v.author.is_me);
}

TEST(MessageViews, ReactionNamesTheFirstTenOfItsUsers) {
  auto s = account_state();
  std::vector<common::Uuid> users;
  // Fourteen known users, U0 to U13, with ids that differ in the last byte. Adding the user below
  // makes the fifteen that the reaction counts.
  for (int i = 0; i < 14; ++i) {
    auto id = kNobody;
    id.bytes[15] = static_cast<std::uint8_t>(i + 1);
    users.push_back(id);
    s.users.emplace(id, user(id, "U" + std::to_string(i)));
  }
  auto ctx_of = [&](const std::vector<common::Uuid>& ids) {
    return build_render_context(s, nullptr, ids, kT0);
  };
  // The user is put first, in the last named place (index 9) and after all the others, beyond the
  // ten names.
  for (std::size_t mine_at : {std::size_t{0}, std::size_t{9}, std::size_t{14}}) {
    auto ids = users;
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(mine_at), kMe);
    auto m = message(kAna, "x");
    m.reactions = {{"x", 15, ids}};
    std::vector<common::Uuid> wanted;
    collect_message_user_ids(m, wanted);
    // Collecting stops at the ten people who will be named, so the user at place 14 is not among
    // the wanted ids.
    EXPECT_EQ(wanted.size(), 11u) << "the author and ten reacting users";
    auto v = message_view(m, nullptr, ctx_of(ids));
    ASSERT_EQ(v.reactions.size(), 1u);
    EXPECT_EQ(v.reactions[0].count, 15u);
    // Holds for place 14 too, so the whole list of ids is searched and not just the named ten.
    EXPECT_TRUE(v.reactions[0].mine) << mine_at;
    ASSERT_EQ(v.reactions[0].names.size(), 10u);
    // For places 0 and 9 the user's own name must stand there. For place 14 it is not among the
    // names, so the check falls back to the first one, U0.
    EXPECT_EQ(v.reactions[0].names[mine_at < 10 ? mine_at : 0],
              mine_at < 10 ? "Me Myself" : "U0");
  }
  auto m = message(kAna, "x");
  // kNobody has no user record, so the names show the short form of the id instead of skipping the
  // person.
  m.reactions = {{"x", 2, {kAna, kNobody}}};
  auto v = message_view(m, nullptr, ctx_of({kAna}));
  EXPECT_FALSE(v.reactions[0].mine);
  EXPECT_EQ(v.reactions[0].names, (std::vector<std::string>{"Ana", "fedcba98"}));
}

TEST(MessageViews, MentionsOfTheUser) {
  auto ctx = context();
  struct Case {
    std::string body;
    bool mentions;
  };
  // The keyword "deploy" matches in any case but as a whole word: letters and digits next to it
  // prevent a match, and so does é, two bytes outside ASCII. "redeploy then deploy" needs the
  // search to go on after a failed hit. The é literal is split because "d" and "e" are hex digits
  // and would be read as part of the escape.
  const Case cases[] = {
      {"hi <@" ME_ID ">", true},
      {"hi <@" ANA_ID ">", false},
      {"<!here> standup", true},
      {"<!channel> standup", true},
      {"<!group:" DEVS_ID ">", true},
      {"<!group:" OPS_ID ">", false},
      {"we DEPLOY now", true},
      {"deploy.", true},
      {"(Deploy)", true},
      {"redeploy now", false},
      {"deployed", false},
      {"deploy2", false},
      {"redeploy then deploy", true},
      {"`deploy`", true},  // inline code is plain text
      {"\xC3\xA9" "deploy", false},
      {"nothing here", false},
  };
  for (const auto& c : cases) {
    auto blocks = common::parse_markdown(c.body);
    EXPECT_EQ(mentions_me(blocks, kAna, ctx), c.mentions) << c.body;
    // The same text written by the user does not mention them, whichever way it would otherwise
    // match.
    EXPECT_FALSE(mentions_me(blocks, kMe, ctx)) << "own message: " << c.body;
    // Runs the same body through the whole message view, which must agree with the direct call.
    EXPECT_EQ(message_view(message(kAna, c.body), nullptr, ctx).mentions_me, c.mentions)
        << c.body;
  }
  // A keyword in a card's text counts; so does the user named only there.
  auto m = message(kAna, "");
  model::MessageCard card;
  card.blocks = {{model::CardBlock::Fields{{{std::nullopt, "ping <@" ME_ID ">", false}}}}};
  m.attachments = {{card}};
  EXPECT_TRUE(message_view(m, nullptr, ctx).mentions_me);
}

TEST(MessageViews, PeopleAndMentionLabels) {
  auto s = account_state();
  auto general = general_record();
  // Two contexts on one state: the first knows the channel's record, the second has none. The bot
  // mentions below turn on that difference.
  auto in_channel = context(s, &general);
  auto nowhere = context(s, nullptr);
  struct Case {
    std::string name;
    common::Uuid id;
    K kind;
    std::optional<std::string> author_name;
    std::string shown;
    bool guest;
    bool me;
  };
  // For a user the directory name wins over the name sent with the message. For bots and webhooks
  // the sent name comes first, then the user record of that id, then the short id. A system author
  // shows a fixed name whatever was sent.
  const Case cases[] = {
      {"user", kAna, K::User, std::nullopt, "Ana", false, false},
      {"user with a name", kAna, K::User, "Other", "Ana", false, false},
      {"guest", kBob, K::User, std::nullopt, "Bob", true, false},
      {"me", kMe, K::User, std::nullopt, "Me Myself", false, true},
      {"unknown", kNobody, K::User, std::nullopt, "fedcba98", false, false},
      {"bot with a name", kBot, K::Bot, "CI", "CI", false, false},
      {"bot without one", kBot, K::Bot, std::nullopt, "c1000000", false, false},
      {"webhook with a name", kAna, K::Webhook, "Hook", "Hook", false, false},
      {"webhook on a user's id", kAna, K::Webhook, std::nullopt, "Ana", false, false},
      {"system", kNobody, K::System, "Talvenor", "morquel", false, false},
  };
  for (const auto& c : cases) {
    auto p = person_view(nowhere, c.id, c.kind, c.author_name);
    EXPECT_EQ(p.name, c.shown) << c.name;
    EXPECT_EQ(p.guest, c.guest) << c.name;
    EXPECT_EQ(p.is_me, c.me) << c.name;
    EXPECT_EQ(p.id, c.id) << c.name;
    EXPECT_EQ(p.kind, c.kind) << c.name;
  }
  // Expects the body to be one paragraph that starts with a mention. Anything else makes std::get
  // or at() throw, which fails the test. The parsed blocks are temporaries, but they live until
  // render_inlines has returned, and the mention is returned by value.
  auto mention = [](const RenderContext& ctx, std::string body) {
    auto spans = render_inlines(
        std::get<common::MarkdownBlock::Paragraph>(common::parse_markdown(body)[0].value).children,
        ctx);
    return std::get<SpanView::Mention>(spans.at(0).value);
  };
  using T = MentionTarget::Kind;
  // With the channel's record the id is recognised as a bot and gets the bot's name. Without it
  // the same text becomes a user mention with a short id.
  auto bot = mention(in_channel, "<@" BOT_ID ">");
  EXPECT_EQ(bot.target, (MentionTarget{T::Bot, kBot}));
  EXPECT_EQ(bot.label, "Builder");
  auto as_user = mention(nowhere, "<@" BOT_ID ">");
  EXPECT_EQ(as_user.target, (MentionTarget{T::User, kBot}));
  EXPECT_EQ(as_user.label, "c1000000");
  // Being in the state is not enough. context() does not ask for kBot, so the label stays the
  // short id until a context is built with that id in its list.
  s.users.emplace(kBot, user(kBot, "Build Bot"));
  EXPECT_EQ(mention(context(s, nullptr), "<@" BOT_ID ">").label, "c1000000") << "not requested";
  auto with_bot = build_render_context(s, nullptr, std::vector<common::Uuid>{kBot}, kT0);
  EXPECT_EQ(mention(with_bot, "<@" BOT_ID ">").label, "Build Bot");
  EXPECT_EQ(mention(nowhere, "<#" GENERAL_ID ">").label, "general");
  // The direct channel has no name of its own, so its label is made from its members, leaving out
  // the user.
  EXPECT_EQ(mention(nowhere, "<#" DM_ID ">").label, "Ana");
  EXPECT_EQ(mention(nowhere, "<#" NOBODY_ID ">").label, "fedcba98");
  EXPECT_FALSE(mention(nowhere, "<#" GENERAL_ID ">").me);
  EXPECT_EQ(mention(nowhere, "<!group:" OPS_ID ">").label, "ops");
  EXPECT_EQ(mention(nowhere, "<!group:" NOBODY_ID ">").label, "fedcba98");
  EXPECT_TRUE(mention(nowhere, "<!here>").me);
}

TEST(MessageViews, ChannelLabels) {
  auto s = account_state();
  // Makes a channel record with just a name and members, the two fields that these labels depend
  // on.
  auto record = [](std::optional<std::string> name, std::vector<common::Uuid> members) {
    store::ChannelRecord r;
    r.name = std::move(name);
    r.members = std::move(members);
    return r;
  };
  s.users.emplace(kBot, user(kBot, "Zed"));
  EXPECT_EQ(channel_label(record("ops", {kAna}), s), "ops");
  // The user is left out of the label, unless no one else is there.
  EXPECT_EQ(channel_label(record(std::nullopt, {kMe}), s), "Me Myself");
  // Sorted by the shown name and not by the member order: kBot comes first in the list, but "Zed"
  // ends up last.
  EXPECT_EQ(channel_label(record(std::nullopt, {kBot, kMe, kAna}), s), "Ana, Zed");
  EXPECT_EQ(channel_label(record(std::nullopt, {kNobody, kBob}), s), "Bob, fedcba98");
  // The two group ids serve here as plain user ids. É starts with the byte 0xC3, above every ASCII
  // letter, so it follows "emma", where an alphabetical order would put it first.
  s.users.emplace(kDevs, user(kDevs, "\xC3\x89mile"));
  s.users.emplace(kOps, user(kOps, "emma"));
  EXPECT_EQ(channel_label(record(std::nullopt, {kDevs, kOps, kAna}), s),
            "Ana, emma, \xC3\x89mile")
      << "byte order";
  // From here the label code cannot tell which member is the user. No members gives an empty label
  // rather than a failure.
  s.me.reset();
  EXPECT_EQ(channel_label(record(std::nullopt, {}), s), "");
  EXPECT_EQ(channel_label(record(std::nullopt, {kMe}), s), "Me Myself")
      << "without a profile the user is one of the others";
}

TEST(MessageViews, ContextFromTheAccountState) {
  auto s = account_state();
  s.saved = {{kGeneral, 7, std::nullopt, kT0, std::nullopt}};
  // Whether a thread is unread shows in the last two numbers: 3 and 4 differ, so thread 7 is
  // unread, while 5 and 5 are equal and thread 9 is read.
  s.threads[{kGeneral, 7}] = {kGeneral, 7, 3, 4};
  s.threads[{kGeneral, 9}] = {kGeneral, 9, 5, 5};
  // What is cached for Bob is a page and not an image, so it must not become an avatar. The type
  // is compared without regard to case, so "IMAGE/gif" passes and keeps its spelling.
  s.avatars[kBob] = {"https://img.example/bob", "data:text/html;base64,PGI+"};
  s.avatars[kMe] = {"https://img.example/me", "data:IMAGE/gif;base64,R0"};
  auto general = general_record(model::ChannelRole::Manager);
  // Ana is left out on purpose, and kNobody has no record. The user is added without being asked
  // for, which makes two entries in the user map.
  auto ctx = build_render_context(s, &general, std::vector<common::Uuid>{kBob, kNobody}, kT0);
  EXPECT_EQ(ctx.own_user_id, kMe);
  EXPECT_EQ(ctx.mention_keywords, std::vector<std::string>{"deploy"});
  EXPECT_EQ(ctx.user_map.size(), 2u) << "Bob and the user";
  EXPECT_EQ(ctx.bot_names.at(kBot), "Builder");
  EXPECT_EQ(ctx.channel_labels.at(kDm), "Ana");
  EXPECT_EQ(ctx.group_handles.at(kOps), "ops");
  EXPECT_EQ(ctx.my_group_ids, std::vector<common::Uuid>{kDevs});
  EXPECT_TRUE(ctx.saved_keys.contains({kGeneral, 7}));
  EXPECT_TRUE(ctx.unread_thread_keys.contains({kGeneral, 7}));
  EXPECT_FALSE(ctx.unread_thread_keys.contains({kGeneral, 9}));
  EXPECT_FALSE(ctx.avatar_urls.contains(kBob)) << "a cached page is no avatar";
  EXPECT_FALSE(ctx.avatar_urls.contains(kAna)) << "not requested";
  EXPECT_EQ(ctx.avatar_urls.at(kMe), "data:IMAGE/gif;base64,R0");
  EXPECT_EQ(ctx.channel_role, model::ChannelRole::Manager);
  EXPECT_EQ(ctx.company_role, model::Role::Member);

  // A state without a profile must still give a usable context: the nil id as own user, no
  // keywords and no roles.
  state::AccountState empty;
  auto none = build_render_context(empty, nullptr, std::vector<common::Uuid>{kAna}, kT0);
  EXPECT_EQ(none.own_user_id, common::Uuid{});
  EXPECT_TRUE(none.mention_keywords.empty());
  EXPECT_FALSE(none.company_role || none.channel_role);
  auto m = message(kAna, "hi");
  m.reply_count = 0;
  EXPECT_FALSE(message_view(m, nullptr, none).thread) << "no thread without replies";
}

TEST(MessageViews, ContextIsASnapshot) {
  // The context shares the state's avatar texts; the state changing after the build must not
  // change what the context shows, nor the other way round.
  auto s = account_state();
  auto ctx = build_render_context(s, nullptr, std::vector<common::Uuid>{kAna, kBob}, kT0);
  // Replaced first and then erased, so the context has to survive both an overwritten and a
  // removed entry.
  s.avatars[kAna] = {"https://img.example/ana2.png", "data:image/png;base64,Qg=="};
  s.avatars.erase(kAna);
  s.users.at(kAna).display_name = "Anna";
  s.users.at(kBob).role = model::Role::Member;
  EXPECT_EQ(ctx.avatar_urls.at(kAna), "data:image/png;base64,QQ==");
  const auto ana = person_view(ctx, kAna, model::AuthorKind::User, std::nullopt);
  EXPECT_EQ(ana.avatar_url, "data:image/png;base64,QQ==");
  EXPECT_EQ(ana.name, "Ana");
  EXPECT_TRUE(person_view(ctx, kBob, model::AuthorKind::User, std::nullopt).guest);

  // A second build sees the changes, which shows that they did reach the state, while the first
  // context keeps the old avatar.
  auto again = build_render_context(s, nullptr, std::vector<common::Uuid>{kAna}, kT0);
  EXPECT_FALSE(again.avatar_urls.contains(kAna));
  EXPECT_EQ(person_view(again, kAna, model::AuthorKind::User, std::nullopt).name, "Anna");
  EXPECT_EQ(ctx.avatar_urls.at(kAna), "data:image/png;base64,QQ==");
}

TEST(MessageViews, FetchMissingUsersFromTheStore) {
  FileStore fs;
  ASSERT_TRUE(fs.store->apply_writes(
      [] {
        std::vector<store::StoreWrite> w;
        w.emplace_back(store::PutUsers{{user(kNobody, "Nora"), user(kBot, "Stored Bot")}});
        return w;
      }()));
  auto s = account_state();
  // Ana is known and listed twice, kNobody is in the store but not in the state, and kDevs is a
  // user in neither.
  std::vector<common::Uuid> ids{kAna, kNobody, kDevs, kAna};
  auto ctx = build_render_context(s, nullptr, ids, kT0);
  ASSERT_TRUE(fetch_missing_users(ctx, *fs.store, ids));
  ASSERT_EQ(fs.store->user_lookups.size(), 1u);
  // A single look-up with just the ids that the context lacks, in the order given. A person the
  // store does not know either is no error and keeps the short id.
  EXPECT_EQ(fs.store->user_lookups[0], (std::vector<common::Uuid>{kNobody, kDevs}));
  EXPECT_EQ(user_display_name(ctx, kNobody), "Nora");
  EXPECT_EQ(user_display_name(ctx, kDevs), "d0000001");

  std::vector<common::Uuid> known{kAna, kMe};
  ASSERT_TRUE(fetch_missing_users(ctx, *fs.store, known));
  EXPECT_EQ(fs.store->user_lookups.size(), 1u) << "nothing missing, no look-up";

  // A fresh context is needed: the earlier one already holds Nora, so fewer people would be
  // missing there.
  auto fresh = build_render_context(s, nullptr, ids, kT0);
  fs.store->fail_users = store::StoreError::store("disk I/O error");
  auto failed = fetch_missing_users(fresh, *fs.store, ids);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), store::StoreError::store("disk I/O error"));
  // On failure the context gains nothing and keeps the people it had, so it can still be used.
  EXPECT_FALSE(fresh.user_map.contains(kNobody));
  EXPECT_TRUE(fresh.user_map.contains(kAna));
}

TEST(MessageViews, MessageImagesFromTheCache) {
  FileStore fs;
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  const std::vector<std::uint8_t> page = {'<', 'b', '>'};
  // Stores under the "picture:" prefix, the same key that the look-up builds from a URL. The
  // assertion sits in a lambda, so a failure leaves the lambda and not the test.
  auto put = [&](std::string url, std::string mime, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(fs.store->store_image("picture:" + url, mime, bytes, store::kImageCacheBudget));
  };
  // Three kinds of cache entry: an image, a page that was stored under a picture key, and an image
  // whose type is in upper case.
  put("https://i.example/b.png", "image/png", png);
  put("https://i.example/page", "text/html", page);
  put("https://i.example/up.png", "IMAGE/PNG", png);

  auto preview = [](std::optional<std::string> image) {
    model::LinkPreview p;
    p.url = "https://site.example";
    p.image = std::move(image);
    return model::Attachment{p};
  };
  model::MessageCard card;
  // One image that is not cached, one that is a page and one that is cached, in the two block
  // types that can hold an image here.
  card.blocks = {
      {model::CardBlock::Text{"t", model::CardImage{"https://i.example/a.png", "A"}, {}, {}}},
      {model::CardBlock::Image{{"https://i.example/page", "P"}, std::nullopt}},
      {model::CardBlock::Image{{"https://i.example/b.png", "B"}, std::nullopt}},
  };
  auto one = message(kAna, "");
  one.attachments = {preview("https://i.example/c.png"), preview(std::nullopt), {card}};
  auto two = message(kAna, "");
  two.attachments = {preview("https://i.example/b.png"), preview("https://i.example/up.png"),
                     preview("https://i.example/page")};
  // b.png and the page occur in both messages, so the window holds repeats that must be asked for
  // once.
  std::vector<model::Message> window{one, two};

  auto ctx = build_render_context(account_state(), nullptr, {}, kT0);
  // Fills the context with the cached images and returns the URLs that the cache does not hold.
  // The page is cached, so it is not reported as missing although it gives no image.
  auto missing = request_message_images(ctx, *fs.store, window);
  EXPECT_EQ(missing, (std::vector<std::string>{"https://i.example/a.png",
                                               "https://i.example/c.png"}));
  EXPECT_EQ(fs.store->image_keys,
            (std::vector<std::string>{"picture:https://i.example/a.png",
                                      "picture:https://i.example/b.png",
                                      "picture:https://i.example/c.png",
                                      "picture:https://i.example/page",
                                      "picture:https://i.example/up.png"}))
      << "each distinct URL once, in byte order";
  // The four bytes 89 50 4E 47 in base64: the first three give "iVBO", the last one "Rw" and two
  // signs of padding.
  EXPECT_EQ(ctx.image_urls.at("https://i.example/b.png"), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(ctx.image_urls.at("https://i.example/up.png"), "data:IMAGE/PNG;base64,iVBORw==");
  EXPECT_FALSE(ctx.image_urls.contains("https://i.example/page"));

  auto v = message_view(one, nullptr, ctx);
  ASSERT_EQ(v.cards.size(), 3u) << "every attachment gives a card";
  // The rich card is the third attachment, and cards keep the order of the attachments.
  const auto& rich = std::get<CardView::Rich>(v.cards.at(2).value);
  EXPECT_FALSE(std::get<CardBlockView::Text>(rich.blocks.at(0).value).image->src);
  EXPECT_FALSE(std::get<CardBlockView::Image>(rich.blocks.at(1).value).image.src)
      << "a cached page gives no src";
  // The alternative text stays when there is no src, so the reader still sees what the image was.
  EXPECT_EQ(std::get<CardBlockView::Image>(rich.blocks.at(1).value).image.alt, "P");
  EXPECT_EQ(std::get<CardBlockView::Image>(rich.blocks.at(2).value).image.src,
            "data:image/png;base64,iVBORw==");
  auto w = message_view(two, nullptr, ctx);
  EXPECT_EQ(std::get<CardView::LinkPreview>(w.cards.at(0).value).image,
            "data:image/png;base64,iVBORw==");
  EXPECT_FALSE(std::get<CardView::LinkPreview>(w.cards.at(2).value).image);
}

TEST(MessageViews, PreviewAndSummaryTexts) {
  auto ctx = context();
  const std::string a199(199, 'a');
  struct Case {
    std::string body;
    std::string preview;
  };
  // The limit is 200 characters with the ellipsis included: 200 stay whole, 201 become 199 and the
  // ellipsis. A blank before the cut is dropped: 198 letters, two blanks and "b" make 201, the
  // first 199 end in a blank, and 198 letters remain. Line breaks and block borders turn into one
  // space.
  const Case cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), a199 + "\u2026"},
      {std::string(198, 'a') + "  b", std::string(198, 'a') + "\u2026"},
      {std::string(199, 'a') + "\u00e9\u00e9", a199 + "\u2026"},
      {std::string(200, 'a') + "\n\nnext", a199 + "\u2026"},
      {"one\ntwo\n\n> q1\n>\n> q2\n\n- x\n- y", "one two q1 q2 x y"},
      {"<@" ANA_ID "> in <#" GENERAL_ID "> <!group:" DEVS_ID "> <!here> <!channel>",
       "@Ana in #general @devs @here @channel"},
      {"[label](https://x.example) https://y.example", "label https://y.example"},
      {"```sh\nls -l\n```", "ls -l"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_preview_text(c.body, ctx), c.preview) << c.body;

  auto m = message(kAna, " \n ");
  // A blank body with no attachments is handed back as it is, not trimmed.
  EXPECT_EQ(message_summary_text(m), " \n ") << "no fallback: the body";
  model::MessageCard first;
  first.fallback = "**Build** failed";
  model::MessageCard second;
  second.fallback = "_see_ [log]";
  // Two cards with a fallback, with a call between them and an empty card at the end. The last two
  // add nothing to the summary, not even a space.
  m.attachments = {{first}, {model::CallCard{"https://c.example", std::nullopt}}, {second},
                   {model::MessageCard{}}};
  const std::string summary = message_summary_text(m);
  // The fallbacks are joined by a space and their markup characters escaped, because the summary
  // is read as markdown again.
  EXPECT_EQ(summary, R"(\*\*Build\*\* failed \_see\_ \[log\])");
  // The round trip: the escapes are resolved and the stars and brackets appear as plain
  // characters, not as formatting.
  EXPECT_EQ(message_preview_text(summary, ctx), "**Build** failed _see_ [log]");
  // A body with text wins over the fallbacks, which are then not used at all.
  m.body = "body";
  EXPECT_EQ(message_summary_text(m), "body");
}

TEST(MessageViews, ScheduledPreview) {
  auto s = account_state();
  store::OutboxRow row;
  row.id = kMsg;
  row.channel = kDm;
  row.send_at = at(3600);
  row.payload = store::OutboxSend{std::string(140, 'x'), std::nullopt, {}};
  auto item = scheduled_preview(s, row);
  ASSERT_TRUE(item);
  std::string out;
  codec::JsonWriter w(out);
  write_scheduled_item_view(w, *item);
  // 140 characters just fit and get no ellipsis. The label of the direct channel is the other
  // member's name.
  EXPECT_EQ(out, R"({"key":")" MSG_ID R"(","channelId":")" DM_ID R"(","label":"Ana","preview":")" +
                     std::string(140, 'x') + R"(","sendAt":"2024-05-01T09:00:00Z"})");
  // The cut falls right after the 140th x, so the mention is lost whole. Unlike the message
  // preview, the ellipsis comes on top of the limit.
  row.payload = store::OutboxSend{std::string(140, 'x') + " y <@" ANA_ID ">", std::nullopt, {}};
  // A channel the state does not know gives an empty label, and a missing time gives the zero
  // timestamp. Neither keeps the preview from being made.
  row.channel = kNobody;
  row.send_at.reset();
  item = scheduled_preview(s, row);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->preview, std::string(140, 'x') + "\u2026");
  EXPECT_EQ(item->label, "");
  EXPECT_EQ(item->send_at, common::Timestamp{});
  // The 140th character is the first of the two blanks, and it stays in front of the ellipsis.
  // message_preview_text would drop it.
  row.payload = store::OutboxSend{std::string(139, 'x') + "  z", std::nullopt, {}};
  EXPECT_EQ(scheduled_preview(s, row)->preview, std::string(139, 'x') + " \u2026")
      << "cut, not trimmed";
  // Deleting a message has no text to show, so both builders return nothing and callers must check
  // the result before using it.
  row.payload = store::OutboxDelete{7};
  EXPECT_FALSE(scheduled_preview(s, row));
  EXPECT_FALSE(outbox_message_view(row, context()));
}

}  // namespace
}  // namespace talvenor::views::testing
