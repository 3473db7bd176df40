// Reading a 200-message history page and a 1000-user directory page: our record readers beside
// Boost.JSON and simdjson on the same bytes, in records per second.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <boost/json.hpp>

#include "model/rest/messages.hpp"
#include "model/rest/people.hpp"

namespace {

using namespace talvenor;

std::string message_page(int n) {
  std::string out = R"({"messages":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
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

const std::string kMessages = message_page(200);
const std::string kUsers = user_page(1000);

// Records per second of each run, for the ratios printed at the end.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

template <class F>
void run(benchmark::State& state, const char* name, std::size_t records, F&& parse) {
  std::size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse());
    done += records;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(records == 200 ? kMessages.size() : kUsers.size()));
  if (took.count() > 0) rates()[name] = static_cast<double>(done) / took.count();
}

void BM_OursMessagePage(benchmark::State& state) {
  run(state, "ours messages", 200, [] {
    auto page = model::rest::parse_message_page_json(kMessages);
    if (!page || page->messages.size() != 200) std::abort();
    return page->messages.size();
  });
}
void BM_BoostJsonMessagePage(benchmark::State& state) {
  run(state, "boost.json messages", 200, [] {
    auto v = boost::json::parse(kMessages);
    return v.as_object().at("messages").as_array().size();
  });
}
void BM_SimdjsonMessagePage(benchmark::State& state) {
  static simdjson::dom::parser parser;
  run(state, "simdjson messages", 200, [] {
    simdjson::dom::element doc = parser.parse(kMessages);
    return simdjson::dom::array(doc["messages"]).size();
  });
}
void BM_OursUserPage(benchmark::State& state) {
  run(state, "ours users", 1000, [] {
    auto page = model::rest::parse_user_list_json(kUsers);
    if (!page || page->users.size() != 1000) std::abort();
    return page->users.size();
  });
}
void BM_BoostJsonUserPage(benchmark::State& state) {
  run(state, "boost.json users", 1000, [] {
    auto v = boost::json::parse(kUsers);
    return v.as_object().at("users").as_array().size();
  });
}
void BM_SimdjsonUserPage(benchmark::State& state) {
  static simdjson::dom::parser parser;
  run(state, "simdjson users", 1000, [] {
    simdjson::dom::element doc = parser.parse(kUsers);
    return simdjson::dom::array(doc["users"]).size();
  });
}

BENCHMARK(BM_OursMessagePage);
BENCHMARK(BM_BoostJsonMessagePage);
BENCHMARK(BM_SimdjsonMessagePage);
BENCHMARK(BM_OursUserPage);
BENCHMARK(BM_BoostJsonUserPage);
BENCHMARK(BM_SimdjsonUserPage);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Boost.JSON and simdjson only build a document tree; ours also checks and fills every record.
  for (const char* what : {"messages", "users"}) {
    const double ours = rates()[fmt::format("ours {}", what)];
    for (const char* lib : {"boost.json", "simdjson"}) {
      const double theirs = rates()[fmt::format("{} {}", lib, what)];
      if (ours > 0 && theirs > 0)
        std::printf("%-9s ours %.0f records/s, %s %.0f records/s: ours/%s = %.2f\n", what, ours,
                    lib, theirs, lib, ours / theirs);
    }
  }
  return 0;
}
