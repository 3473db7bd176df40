// Highlighting cost: render_code_highlight beside GNU Source-highlight (HTML output into a string
// stream) on the same code, about 2 KB each of eight languages and one 24 KiB Rust file.
#include <benchmark/benchmark.h>
#include <srchilite/sourcehighlight.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bench_common.hpp"
#include "views/highlight.hpp"

namespace {

// Sample texts are repeated in whole lines to a fixed size, kept in one static table and rendered
// by two highlighters in separately registered benchmarks. main registers each benchmark with a
// pointer into that table, and the benchmarks report through throughput(), so their figures share
// one unit. A third group feeds short units, repeated up to the size limit, to our highlighter
// alone. The samples are measured input: editing one changes the work, so figures from before and
// after the edit cannot be compared.
constexpr std::string_view kRust = R"~~(use std::collections::HashMap;

/// A cache of rendered views, keyed by message id.
#[derive(Debug, Default)]
pub struct ViewCache<'a> {
    entries: HashMap<u64, &'a str>,
    hits: usize,
}

impl<'a> ViewCache<'a> {
    pub fn get(&mut self, id: u64) -> Option<&'a str> {
        match self.entries.get(&id) {
            Some(v) => { self.hits += 1; Some(*v) }
            None => None,
        }
    }

    pub fn insert(&mut self, id: u64, text: &'a str) -> Result<(), String> {
        if self.entries.len() >= MAX_ENTRIES {
            return Err(format!("cache full: {} entries", self.entries.len()));
        }
        self.entries.insert(id, text); // replaces an older view
        Ok(())
    }
}

const MAX_ENTRIES: usize = 1_000;

fn main() {
    let mut cache = ViewCache::default();
    let s = r#"a "raw" string"#;
    for i in 0..10u64 { cache.insert(i, s).unwrap(); }
    println!("{:?} {}", cache.get(3), '\n' as u8);
}
)~~";

// The sample mixes a decorator, a triple-quoted docstring, both quote styles and an f-string with
// expressions inside, so string scanning has several endings to tell apart.
constexpr std::string_view kPython = R"~~(import asyncio
from dataclasses import dataclass, field


@dataclass
class Message:
    """One chat message as the bot sees it."""
    channel: str
    text: str
    mentions: list[str] = field(default_factory=list)

    def is_broadcast(self) -> bool:
        return "@here" in self.text or "@channel" in self.text


async def handle(queue: asyncio.Queue, seen: set) -> None:
    while True:
        msg = await queue.get()
        if msg.channel in seen:  # already answered
            continue
        seen.add(msg.channel)
        print(f"answering {msg.channel!r}: {len(msg.text)} chars")
        await asyncio.sleep(0.25)


def main():
    queue = asyncio.Queue(maxsize=100)
    for i in range(10):
        queue.put_nowait(Message(channel=f"c{i}", text='hello @here'))
    asyncio.run(handle(queue, set()))
)~~";

// The sample is shorter than 2 KB, so the benchmark input is several such objects in a row, not
// one valid document. It holds escaped quotes, a null, a fraction and a negative number with an
// exponent.
constexpr std::string_view kJson = R"~~({
  "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "channel": "general",
  "seq": 48213,
  "author": { "name": "Ada Lovelace", "bot": false, "avatar": null },
  "text": "Deploy is done, see the \"release notes\".",
  "reactions": [
    { "emoji": "tada", "count": 3, "users": ["u1", "u2", "u3"] },
    { "emoji": "eyes", "count": 1, "users": ["u4"] }
  ],
  "attachments": [
    { "kind": "file", "name": "report.pdf", "size": 18234, "ratio": 0.75 }
  ],
  "edited": -1.5e3,
  "pinned": true
}
)~~";

// The ~~ in the raw string's delimiter is needed here: the text contains )" after nproc, which
// would end a plain R"( literal early. The sample nests command substitutions inside double quotes
// and those inside further substitutions.
constexpr std::string_view kShell = R"~~(#!/usr/bin/env bash
# Builds the release and uploads it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:-$(git describe --tags)}

build() {
  local preset=$1
  cmake --preset "$preset" && cmake --build --preset "$preset" -j "$(nproc)"
}

if [[ -z "${UPLOAD_TOKEN:-}" ]]; then
  echo "UPLOAD_TOKEN is not set" >&2
  exit 1
fi

for arch in amd64 arm64; do
  build "release-$arch"
  tar -czf "dist/talvenor-$version-$arch.tar.gz" -C build/release .
  curl --fail -sS -H "Authorization: Bearer $UPLOAD_TOKEN" \
    -T "dist/talvenor-$version-$arch.tar.gz" "https://uploads.example.com/$version/"
done
ls -la dist | grep -v '^total' # done
)~~";

// The CDATA section holds text that looks like tags, and &amp; is an entity in plain text.
// Repeated to about 2 KB, the XML declaration also turns up again in the middle of the input.
constexpr std::string_view kXml = R"~~(<?xml version="1.0" encoding="UTF-8"?>
<!-- Desktop entry metadata for the software centre -->
<component type="desktop-application">
  <id>work.talvenor.Desktop</id>
  <name xml:lang="en">Talvenor</name>
  <summary>Team chat &amp; calls</summary>
  <description>
    <p>Chat with your team, share files and join calls.</p>
    <![CDATA[ Raw <b>text</b> here ]]>
  </description>
  <launchable type="desktop-id">work.talvenor.Desktop.desktop</launchable>
  <screenshots>
    <screenshot type="default"><image width="1280" height="800">https://example.com/1.png</image></screenshot>
  </screenshots>
  <releases>
    <release version="1.4.0" date="2026-12-01"/>
    <release version="1.3.2" date="2026-10-14"/>
  </releases>
  <content_rating type="oars-1.1"/>
</component>
)~~";

// Numbers come with units, without a leading zero, joined by a slash and as hex colours; a custom
// property and an escape inside a string are here too.
constexpr std::string_view kCss = R"~~(@import url("fonts.css");

:root { --accent: #3b82f6; --radius: 6px; }

.message-list > .message:hover,
.message-list .message.selected {
  background-color: rgba(59, 130, 246, 0.08);
  border-radius: var(--radius);
}

/* Code blocks in messages */
pre.code {
  font: 13px/1.45 "IBM Plex Mono", monospace;
  padding: .5em 1em;
  overflow-x: auto;
  color: #1f2937 !important;
}

@media (max-width: 640px) {
  .sidebar { display: none; width: 100%; }
  .message::before { content: "\2022"; margin-right: 4px; }
}
)~~";

// The first character of each hunk line (space, minus or plus) carries its meaning, so the leading
// spaces of the context lines must survive any reformatting.
constexpr std::string_view kDiff = R"~~(diff --git a/src/views/cache.cpp b/src/views/cache.cpp
index 3b18e51..a4f7c2d 100644
--- a/src/views/cache.cpp
+++ b/src/views/cache.cpp
@@ -12,9 +12,12 @@ namespace talvenor::views {
 std::optional<View> Cache::get(std::uint64_t id) {
-  auto it = entries_.find(id);
-  if (it == entries_.end()) return std::nullopt;
+  const auto it = entries_.find(id);
+  if (it == entries_.end()) {
+    ++misses_;
+    return std::nullopt;
+  }
   ++hits_;
   return it->second;
 }
@@ -40,3 +43,4 @@ void Cache::clear() {
   entries_.clear();
+  misses_ = 0;
 }
)~~";

// The sample has both comment styles and three placeholder forms (:channel, $1 and ?), besides
// keywords, types and literals.
constexpr std::string_view kSql =
    R"~~(-- Messages of a channel after a sequence number, newest first.
CREATE TABLE IF NOT EXISTS messages (
  channel_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  author TEXT,
  body TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  PRIMARY KEY (channel_id, seq)
);

SELECT m.seq, m.body, u.display_name
FROM messages AS m
LEFT JOIN users AS u ON u.id = m.author
WHERE m.channel_id = :channel AND m.seq > $1
ORDER BY m.seq DESC
LIMIT 50 OFFSET 0;

/* Remove what the service deleted. */
DELETE FROM messages WHERE channel_id = ? AND seq IN (SELECT seq FROM deleted);
UPDATE messages SET body = 'x' WHERE seq = 42;
)~~";

// Whole lines of the sample, repeated up to about `size` bytes (never more).
std::string repeat_lines(std::string_view sample, std::size_t size) {
  // For example, "ab\ncd\n" with size 7 gives 3, then 6 bytes; a third line would make 9, so the
  // result stays at 6. A first line longer than size gives an empty string. The sample must not be
  // empty, because the return is only reached through a line that no longer fits.
  std::string out;
  while (true) {
    for (std::size_t start = 0; start < sample.size();) {
      // When no newline is left, find gives npos and min falls back to the last index, so the
      // piece ends exactly at the end of the sample. With a newline, the + 1 keeps it in the
      // piece.
      const std::size_t end = std::min(sample.find('\n', start), sample.size() - 1) + 1;
      if (out.size() + (end - start) > size) return out;
      out.append(sample.substr(start, end - start));
      start = end;
    }
  }
}

// One benchmark case. The language is named twice because the two libraries use different names
// for it: shell code is "sh" for ours and "sh.lang" for the other.
struct Input {
  std::string name;
  std::string tag;        // ours
  std::string lang_file;  // Source-highlight's
  std::string code;
};

// The registered benchmarks keep pointers to these elements, so the vector is static and const: it
// must neither move nor grow until the run is over.
const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    constexpr std::size_t kSmall = 2048;
    return std::vector<Input>{
        {"rust", "rust", "rust.lang", repeat_lines(kRust, kSmall)},
        {"python", "python", "python.lang", repeat_lines(kPython, kSmall)},
        {"json", "json", "json.lang", repeat_lines(kJson, kSmall)},
        {"shell", "sh", "sh.lang", repeat_lines(kShell, kSmall)},
        {"xml", "xml", "xml.lang", repeat_lines(kXml, kSmall)},
        {"css", "css", "css.lang", repeat_lines(kCss, kSmall)},
        {"diff", "diff", "diff.lang", repeat_lines(kDiff, kSmall)},
        {"sql", "sql", "sql.lang", repeat_lines(kSql, kSmall)},
        {"rust_24k", "rust", "rust.lang", repeat_lines(kRust, talvenor::views::kMaxHighlightBytes)},
    };
  }();
  return all;
}

// Must be called after the timing loop, because state.iterations() only then holds the full number
// of rounds.
void throughput(benchmark::State& state, const Input& input) {
  const auto bytes = static_cast<std::int64_t>(input.code.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  // This counter uses decimal megabytes, the unit of the goal main prints, and kIsRate divides it
  // by the measured time. For example, 2000 iterations over 24576 bytes make 49.152 MB; done in
  // one second, that is just short of 50 MB/s.
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_Talvenor(benchmark::State& state, const Input* input) {
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a call whose result is not used otherwise.
    benchmark::DoNotOptimize(talvenor::views::render_code_highlight(input->tag, input->code));
  }
  throughput(state, *input);
}

// One highlighter per language, each run once before timing so that its language definition is
// loaded; only highlight() is timed.
void BM_SourceHighlight(benchmark::State& state, const Input* input) {
  srchilite::SourceHighlight highlighter("html.outlang");
  {
    std::istringstream in(input->code);
    std::ostringstream out;
    highlighter.highlight(in, out, input->lang_file);
  }
  // The streams are made once and reused, so their construction stays out of the timing; filling
  // them with the code again is part of each iteration.
  std::istringstream in;
  std::ostringstream out;
  for (auto _ : state) {
    in.str(input->code);
    // The previous round read the stream to its end and left its state flags set, and str() does
    // not reset them. Without clear() the next round would read nothing and look very fast.
    in.clear();
    // Emptying the output keeps it from growing by one whole rendering per iteration.
    out.str(std::string());
    highlighter.highlight(in, out, input->lang_file);
    benchmark::DoNotOptimize(out);
  }
  throughput(state, *input);
}

// Inputs at the size limit built to defeat a look-ahead that is not bounded by its line or by
// what it consumes; their throughput should stay near the ordinary inputs'.
struct Pathological {
  // The name becomes the last part of the benchmark's name, and the tag is passed to
  // render_code_highlight as the language.
  const char* name;
  const char* tag;
  std::string_view unit;
};
// Several units open something that never closes, such as "<a ". With a limit of 24576 bytes that
// one fits 8192 times; a scan from each opening to the end of the input would read about 12288
// bytes on average, some 100 million in all, where a linear pass reads 24576.
constexpr Pathological kPathological[] = {
    {"toml_open_sections", "toml", "[\n"}, {"toml_keys", "toml", "a \"b\" c\n"},
    {"yaml_colons", "yaml", "a:b:"},       {"yaml_keys", "yaml", "k: v\n"},
    {"markup_tags", "html", "<a "},        {"markup_entities", "html", "&ab"},
    {"json_spaces", "json", "\"a\"   "},   {"rust_raw_hashes", "rust", "r##\"#\"\""},
    {"css_words", "css", "a   "},          {"shell_options", "sh", " -a"},
};

void BM_Pathological(benchmark::State& state, const Pathological* p) {
  // Only whole units are added, so the code never exceeds the limit. A 7-byte unit under a limit
  // of 24576 bytes stops at 3510 copies, or 24570 bytes.
  std::string code;
  while (code.size() + p->unit.size() <= talvenor::views::kMaxHighlightBytes) code += p->unit;
  for (auto _ : state)
    benchmark::DoNotOptimize(talvenor::views::render_code_highlight(p->tag, code));
  // This Input exists only so that throughput() can be shared; it reads nothing but the size of
  // the code, so the language file stays empty. The copy is made after the timing loop.
  const Input input{p->name, p->tag, "", code};
  throughput(state, input);
}

}  // namespace

// All benchmarks have to be registered before run_with_ratios is called at the end.
int main(int argc, char** argv) {
  for (const Pathological& p : kPathological) {
    // p is a reference into the constexpr array, so &p stays valid after the loop. Iterating by
    // value would leave the benchmarks with dangling pointers.
    benchmark::RegisterBenchmark((std::string("BM_Pathological/") + p.name).c_str(),
                                 BM_Pathological, &p);
  }
  std::vector<std::pair<std::string, std::pair<std::string, double>>> pairs;
  for (const Input& input : inputs()) {
    const std::string ours = "BM_Talvenor/" + input.name;
    const std::string theirs = "BM_SourceHighlight/" + input.name;
    benchmark::RegisterBenchmark(ours.c_str(), BM_Talvenor, &input);
    benchmark::RegisterBenchmark(theirs.c_str(), BM_SourceHighlight, &input);
    // The pair is built from the same strings that were just registered, so the names in it cannot
    // drift from the benchmarks they refer to.
    pairs.push_back({ours, {theirs, 100.0}});
    // The real size is printed because stopping at whole lines usually leaves an input somewhat
    // under its nominal size.
    std::printf("%s: %zu bytes\n", input.name.c_str(), input.code.size());
  }
  std::printf("goal: at least 50 MB/s (the MB/s column) for BM_Talvenor/rust_24k\n");
  return talvenor::bench::run_with_ratios(argc, argv, pairs);
}
