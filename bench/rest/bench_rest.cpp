// Reading a 200-message history page and a 1000-user directory page: our record readers beside
// Boost.JSON's DOM and simdjson on-demand filling the same records, on the same bytes. Ratios are
// medians of CPU time over interleaved repetitions (bench_common.hpp).

#include <cstdlib>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <boost/json.hpp>

#include "codec/bench_common.hpp"
#include "codec/uuid_text.hpp"
#include "common/time.hpp"
#include "model/rest/messages.hpp"
#include "model/rest/people.hpp"

namespace {

using namespace talvenor;

std::string message_page(int n) {
  std::string out = R"({"messages":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    // Doubled braces come out as single ones, and the arguments fill the placeholders in order.
    // The remainders keep fields in their width or range: two hex digits for the author, 00 to 59
    // for the seconds. Record 199 gets seq 1199, an id ending in c7, reply_count 4 and second 19.
    out += fmt::format(
        R"({{"channel":"0191d2a5-1000-7000-8000-00000000c001","seq":{},"id":"0193c5e1-4a00-7000-8000-{:012x}",)"
        R"("author_id":"0191d2a4-7000-7a11-8b22-0c33d44e55{:02x}","author_kind":"user",)"
        R"("client_msg_id":"0193c5e1-49ff-7abc-9def-{:012x}","body":"Message number {} about the **release** )"
        R"(plan, see https://status.example/{} and reply in thread \u00e9\"quoted\"",)"
        R"("reply_count":{},"attachments":[{{"kind":"file","data":{{"drive":"https://drive.example",)"
        R"("node_id":"0193c5e0-0000-7000-8000-00000000f001","version":"0193c5e0-0000-7000-8000-00000000f002",)"
        R"("name":"notes.pdf","size":248113,"mime":"application/pdf"}}}}],)"
        R"("reactions":[{{"emoji":":tada:","count":2,"users":["0191d2a4-7000-7a11-8b22-0c33d44e5501",)"
        R"("0191d2a4-7000-7a11-8b22-0c33d44e5502"]}}],"pinned":false,)"
        R"("edited_at":"2026-12-16T09:05:10.250Z","created_at":"2026-12-16T09:00:{:02}Z"}})",
        1000 + i, i, i % 256, i, i, i, i % 5, i % 60);
  }
  out += R"(],"has_more_before":true,"has_more_after":false})";
  return out;
}

// Built like message_page. Users whose index divides by 7 are guests, so a page of 1000 holds 143
// guests (0, 7, up to 994) and 857 members, and both branches of the role reading are used.
std::string user_page(int n) {
  std::string out = R"({"users":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"id":"0191d2a4-7000-7a11-8b22-{:012x}","display_name":"Person {}","email":"person{}@northwind.example",)"
        R"("role":"{}","status":{{"text":"In the office","emoji":":office:","until":"2026-12-16T18:00:00Z"}},)"
        R"("timezone":"Europe/Budapest","avatar_url":"https://cdn.example/a/{}.png","enabled":true}})",
        i, i, i, i % 7 == 0 ? "guest" : "member", i);
  }
  out += R"(],"next_cursor":"dXNlcjoxMDAw"})";
  return out;
}

// These must stay above kSameRecords: globals of one source file are initialised from top to
// bottom, and its initialiser parses both pages.
const std::string kMessages = message_page(200);
const std::string kUsers = user_page(1000);

// Records and bytes are what a single call of parse handles. The result goes through DoNotOptimize
// so that the compiler can't drop the parse as unused work.
template <class F>
void run(benchmark::State& state, std::size_t records, std::size_t bytes, F&& parse) {
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  // The total is set after the loop and the library divides it by time: 50 iterations over 200
  // records count as 10,000 records.
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * records), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// ---- simdjson on-demand, filling the same records with the same UUID and timestamp parsers ----

namespace od = simdjson::ondemand;

// Ends the process on a value that can't be read or a count that doesn't match, so no figure is
// printed for a page that was only partly read.
[[noreturn]] void fail() { std::abort(); }

// The view points into memory held by the parser and lasts until that parser starts its next
// document, so callers parse it at once or copy it. A value that isn't a string, null included,
// aborts.
std::string_view text(od::value v) {
  std::string_view s;
  if (v.get_string().get(s)) fail();
  return s;
}
// The UUID reading of ours: the hyphenated form inline, any other through the general parser.
common::Uuid uuid(od::value v) {
  const std::string_view s = text(v);
  common::Uuid out;
  // The out value is returned only when the inline form matched; otherwise the same text goes
  // through the general parser, whose refusal aborts.
  if (codec::parse_hyphenated_uuid(s, out)) return out;
  auto u = codec::parse_uuid_text(s);
  if (!u) fail();
  return *u;
}
common::Timestamp timestamp(od::value v) {
  auto t = common::timestamp_from_rfc3339_text(text(v));
  if (!t) fail();
  return *t;
}
// Accepts unsigned whole numbers only: a negative or fractional value aborts. Callers that store a
// count in 32 bits narrow it themselves.
std::uint64_t number(od::value v) {
  std::uint64_t n = 0;
  if (v.get_uint64().get(n)) fail();
  return n;
}
bool boolean(od::value v) {
  bool b = false;
  if (v.get_bool().get(b)) fail();
  return b;
}

// Takes the fields in whatever order they come. An unknown key matches no branch and its value is
// skipped when the loop moves on; a missing key leaves the member as the default constructor set
// it.
model::DriveFile drive_file(od::object o) {
  model::DriveFile f;
  for (auto field : o) {
    std::string_view k = field.unescaped_key();
    // On-demand reads forward through the text, so the key is taken before the value, and the
    // value goes to a single helper because it can be consumed just once.
    od::value v = field.value();
    if (k == "drive")
      f.drive = text(v);
    else if (k == "node_id")
      f.node_id = uuid(v);
    else if (k == "version")
      f.version = uuid(v);
    else if (k == "name")
      f.name = text(v);
    else if (k == "size")
      f.size = number(v);
    else if (k == "mime")
      f.mime = text(v);
    else if (k == "thumb")
      f.thumb = std::string(text(v));
    else if (k == "received")
      f.received = boolean(v);
    else if (k == "delete_after")
      f.delete_after = timestamp(v);
  }
  return f;
}

// Same single pass over the fields as drive_file, with nested arrays read in place while the loop
// stands on them.
model::Message message(od::object o) {
  model::Message m;
  for (auto field : o) {
    std::string_view k = field.unescaped_key();
    od::value v = field.value();
    if (k == "channel")
      m.channel = uuid(v);
    else if (k == "seq")
      m.seq = number(v);
    else if (k == "id")
      m.id = uuid(v);
    else if (k == "author_id")
      m.author_id = uuid(v);
    else if (k == "author_kind") {
      // Other author kinds abort instead of being mapped, so generated pages must keep to "user".
      if (text(v) != "user") fail();
      m.author_kind = model::AuthorKind::User;
    } else if (k == "client_msg_id")
      m.client_msg_id = uuid(v);
    else if (k == "body")
      m.body = text(v);
    else if (k == "reply_count")
      m.reply_count = static_cast<std::uint32_t>(number(v));
    else if (k == "attachments") {
      // The data object becomes a file only if "file" has already been read as the kind, so kind
      // has to stand before data, as message_page writes it. Attachments of other kinds are passed
      // over.
      for (od::object a : v.get_array()) {
        std::string_view kind;
        for (auto part : a) {
          std::string_view pk = part.unescaped_key();
          if (pk == "kind")
            kind = text(part.value());
          else if (pk == "data" && kind == "file")
            m.attachments.push_back({drive_file(part.value()), {}});
        }
      }
    } else if (k == "reactions") {
      // A fresh summary is made for each array element, so fields missing in one reaction can't
      // carry over from the one before.
      for (od::object r : v.get_array()) {
        model::ReactionSummary s;
        for (auto part : r) {
          std::string_view pk = part.unescaped_key();
          if (pk == "emoji")
            s.emoji = text(part.value());
          else if (pk == "count")
            s.count = static_cast<std::uint32_t>(number(part.value()));
          else if (pk == "users")
            for (od::value u : part.value().get_array()) s.users.push_back(uuid(u));
        }
        m.reactions.push_back(std::move(s));
      }
    } else if (k == "pinned")
      m.pinned = boolean(v);
    else if (k == "edited_at")
      m.edited_at = timestamp(v);
    else if (k == "created_at")
      m.created_at = timestamp(v);
  }
  return m;
}

model::rest::MessagePage simdjson_message_page(const simdjson::padded_string& json) {
  // Being static, the parser keeps its buffers between calls, so repeated iterations don't pay for
  // allocating them again. It can hold one document at a time, so calls must not overlap.
  static od::parser parser;
  model::rest::MessagePage page;
  // This step only indexes the structure of the text; strings and numbers are decoded later, as
  // the loops below reach them.
  od::document doc = parser.iterate(json);
  for (auto field : doc.get_object()) {
    std::string_view k = field.unescaped_key();
    if (k == "messages") {
      for (od::object m : field.value().get_array()) page.messages.push_back(message(m));
    } else if (k == "has_more_before") {
      page.has_more_before = boolean(field.value());
    } else if (k == "has_more_after") {
      page.has_more_after = boolean(field.value());
    }
  }
  return page;
}

// A role other than "guest" is taken as a member without complaint, unlike the author kind in
// message, which aborts.
model::User user(od::object o) {
  model::User u;
  for (auto field : o) {
    std::string_view k = field.unescaped_key();
    od::value v = field.value();
    if (k == "id")
      u.id = uuid(v);
    else if (k == "display_name")
      u.display_name = text(v);
    else if (k == "email")
      u.email = text(v);
    else if (k == "role")
      u.role = text(v) == "guest" ? model::Role::Guest : model::Role::Member;
    else if (k == "status") {
      // Filled aside and assigned whole, so a user without a status object keeps the default.
      model::UserStatus s;
      for (auto part : v.get_object()) {
        std::string_view pk = part.unescaped_key();
        if (pk == "text")
          s.text = std::string(text(part.value()));
        else if (pk == "emoji")
          s.emoji = std::string(text(part.value()));
        else if (pk == "until")
          s.until = timestamp(part.value());
      }
      u.status = std::move(s);
    } else if (k == "timezone")
      u.timezone = std::string(text(v));
    else if (k == "avatar_url")
      u.avatar_url = std::string(text(v));
    else if (k == "enabled")
      u.enabled = boolean(v);
  }
  return u;
}

model::rest::UserList simdjson_user_page(const simdjson::padded_string& json) {
  static od::parser parser;
  model::rest::UserList list;
  od::document doc = parser.iterate(json);
  for (auto field : doc.get_object()) {
    std::string_view k = field.unescaped_key();
    if (k == "users") {
      for (od::object u : field.value().get_array()) list.users.push_back(user(u));
    } else if (k == "next_cursor") {
      // Copied out because the view's memory belongs to the static parser and is reused by the
      // next call.
      list.next_cursor = std::string(text(field.value()));
    }
  }
  return list;
}

// The same page as both readers give it, so the comparison fills equal records.
const bool kSameRecords = [] {
  // Runs while globals are initialised, before main, so a difference in a compared record aborts
  // before a benchmark starts.
  auto ours = model::rest::parse_message_page_json(kMessages);
  auto theirs = simdjson_message_page(simdjson::padded_string(kMessages));
  auto our_users = model::rest::parse_user_list_json(kUsers);
  auto their_users = simdjson_user_page(simdjson::padded_string(kUsers));
  if (!ours || !(*ours == theirs) || !our_users || !(*our_users == their_users)) fail();
  return true;
}();

void OursMessagePage(benchmark::State& state) {
  // The 200 here and in the check must match the argument that built kMessages, or the rate is
  // wrong and the check aborts.
  run(state, 200, kMessages.size(), [] {
    auto page = model::rest::parse_message_page_json(kMessages);
    if (!page || page->messages.size() != 200) fail();
    return page->messages.size();
  });
}
void BoostJsonMessagePage(benchmark::State& state) {
  // The tree is destroyed inside the lambda, so freeing it is part of the measured time.
  run(state, 200, kMessages.size(), [] {
    auto v = boost::json::parse(kMessages);
    return v.as_object().at("messages").as_array().size();
  });
}
void SimdjsonOnDemandMessagePage(benchmark::State& state) {
  // simdjson needs spare bytes after the text. The padded copy is made once, outside the loop, so
  // copying isn't timed.
  const simdjson::padded_string json(kMessages);
  run(state, 200, kMessages.size(), [&] { return simdjson_message_page(json).messages.size(); });
}
// As with messages, the literal 1000 has to follow the argument that built kUsers.
void OursUserPage(benchmark::State& state) {
  run(state, 1000, kUsers.size(), [] {
    auto page = model::rest::parse_user_list_json(kUsers);
    if (!page || page->users.size() != 1000) fail();
    return page->users.size();
  });
}
void BoostJsonUserPage(benchmark::State& state) {
  run(state, 1000, kUsers.size(), [] {
    auto v = boost::json::parse(kUsers);
    return v.as_object().at("users").as_array().size();
  });
}
void SimdjsonOnDemandUserPage(benchmark::State& state) {
  const simdjson::padded_string json(kUsers);
  run(state, 1000, kUsers.size(), [&] { return simdjson_user_page(json).users.size(); });
}

BENCHMARK(OursMessagePage);
BENCHMARK(BoostJsonMessagePage);
BENCHMARK(SimdjsonOnDemandMessagePage);
BENCHMARK(OursUserPage);
BENCHMARK(BoostJsonUserPage);
BENCHMARK(SimdjsonOnDemandUserPage);

}  // namespace

// Boost.JSON only builds its document tree; ours and simdjson on-demand fill every record.
int main(int argc, char** argv) {
  // The strings repeat the function names given to BENCHMARK, so a rename there has to be made
  // here too.
  return talvenor::bench::run_with_ratios(
      argc, argv,
      {{"OursMessagePage", {"BoostJsonMessagePage", 1.0}},
       {"OursMessagePage", {"SimdjsonOnDemandMessagePage", 0.5}},
       {"OursUserPage", {"BoostJsonUserPage", 1.0}},
       {"OursUserPage", {"SimdjsonOnDemandUserPage", 0.5}}});
}
