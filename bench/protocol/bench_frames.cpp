// Decoding a realistic mix of server frames (message events with attachments and reactions,
// event batches, channel state pages, presence lists, small signals) into frames, against
// msgpack-cxx unpacking the same messages into its object tree.
#include <msgpack.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "codec/bench_common.hpp"
#include "codec/msgpack_writer.hpp"
#include "protocol/server_frames.hpp"

// Heap allocations made through operator new, counted: how many a decode costs is part of what
// the figures show. Counting costs one relaxed add beside the allocation itself.
namespace {
// Server frames are encoded once with MsgpackWriter and then decoded over and over, by our decoder
// and by msgpack-cxx, as a mix and as one large batch. Before the benchmarks run, main decodes
// each frame once more to count heap allocations through the replaced operator new. The encoding
// helpers nest: frame() wraps a payload, channel_event() wraps message(), and each writes its map
// or array header before its content. A header's count must therefore match what follows, or the
// whole frame is malformed.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole program; the default array form calls it too, while
// direct malloc calls are not counted. malloc(0) may return null, which would look like a failure
// here, so a request for zero bytes asks for one. The counter is constant-initialized, so
// allocations made before main are counted correctly.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using talvenor::codec::MsgpackWriter;
using talvenor::common::Uuid;

// Gives a repeatable id from a number: bytes 8 to 15 hold n with the highest byte first, and bytes
// 6 and 8 then carry the version (7) and variant bits of a UUID. The variant overwrites the top
// two bits of n, so ids are distinct only for n below 2^62. For example, id(101000) ends in the
// bytes 01 8a 88.
Uuid id(std::uint64_t n) {
  Uuid u;
  for (int i = 0; i < 8; ++i) u.bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  u.bytes[0] = 0x01;
  u.bytes[6] = 0x70;
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

void key(MsgpackWriter& w, std::string_view k) { w.write_str(k); }

void message(MsgpackWriter& w, std::uint64_t seq) {
  // Every third message carries the optional fields: 20 of the 60 single events in the mix, and 7
  // of the 20 in the batch.
  const bool rich = seq % 3 == 0;
  // Ten keys are always written; author_name, client_msg_id, thread_root_seq and edited_at make it
  // fourteen. A key added below must be counted here as well.
  w.write_map_header(rich ? 14 : 10);
  key(w, "channel"), w.write_uuid(id(7));
  key(w, "seq"), w.write_uint(seq);
  key(w, "id"), w.write_uuid(id(100000 + seq));
  key(w, "author_id"), w.write_uuid(id(seq % 17));
  key(w, "author_kind"), w.write_str("user");
  // The comma operator puts key and value into one statement, so the condition covers both and the
  // key is written first. With a semicolon between them the value would be written even for plain
  // messages.
  if (rich) key(w, "author_name"), w.write_str("Ada Lind");
  if (rich) key(w, "client_msg_id"), w.write_uuid(id(900000 + seq));
  key(w, "body");
  w.write_str(
      "Here is the report for this week, see the attached file and the link: "
      "https://example.com/reports/" +
      std::to_string(seq));
  // seq is unsigned, so a rich message needs a seq of at least 2; the callers here start at 1000.
  if (rich) key(w, "thread_root_seq"), w.write_uint(seq - 2);
  key(w, "attachments");
  if (rich) {
    w.write_array_header(2);
    w.write_map_header(2);
    key(w, "kind"), w.write_str("file");
    key(w, "data"), w.write_map_header(7);
    key(w, "drive"), w.write_str("company");
    key(w, "node_id"), w.write_uuid(id(seq * 3));
    key(w, "version"), w.write_uuid(id(seq * 5));
    key(w, "name"), w.write_str("weekly-report.pdf");
    key(w, "size"), w.write_uint(482133);
    key(w, "mime"), w.write_str("application/pdf");
    key(w, "thumb"), w.write_str("thumbs/weekly-report.png");
    w.write_map_header(2);
    key(w, "kind"), w.write_str("poll");
    key(w, "data"), w.write_map_header(1);
    key(w, "question"), w.write_str("Lunch?");
  } else {
    w.write_array_header(0);
  }
  key(w, "reactions");
  w.write_array_header(rich ? 1 : 0);
  if (rich) {
    w.write_map_header(3);
    key(w, "emoji"), w.write_str(":+1:");
    key(w, "count"), w.write_uint(3);
    key(w, "users"), w.write_array_header(3);
    for (int u = 0; u < 3; ++u) w.write_uuid(id(u));
  }
  key(w, "pinned"), w.write_bool(false);
  if (rich) key(w, "edited_at"), w.write_int(1781000000000000 + static_cast<std::int64_t>(seq));
  key(w, "created_at"), w.write_int(1780000000000000 + static_cast<std::int64_t>(seq));
}

// seq appears both in the event and in the message inside it, and both come from the same
// argument, so they agree.
void channel_event(MsgpackWriter& w, std::uint64_t seq) {
  w.write_map_header(5);
  key(w, "channel"), w.write_uuid(id(7));
  key(w, "seq"), w.write_uint(seq);
  key(w, "at"), w.write_int(1780000000000000 + static_cast<std::int64_t>(seq));
  key(w, "actor"), w.write_uuid(id(seq % 17));
  key(w, "event"), w.write_map_header(2);
  key(w, "kind"), w.write_str("message.new");
  key(w, "data"), w.write_map_header(1);
  key(w, "message"), message(w, seq);
}

template <class Payload>
std::string frame(std::string_view type, std::uint32_t rid, Payload&& payload) {
  // A rid of 0 means that the frame has no "r" key, and the map then has two entries instead of
  // three. The payload must write exactly one value, since it becomes the value of "d".
  std::string out;
  MsgpackWriter w(out);
  w.write_map_header(rid ? 3 : 2);
  key(w, "t"), w.write_str(type);
  if (rid) key(w, "r"), w.write_uint(rid);
  key(w, "d");
  payload(w);
  return out;
}

// A channel.events answer of 20 message events.
std::string events_batch() {
  return frame("channel.events", 4, [&](MsgpackWriter& w) {
    w.write_map_header(3);
    key(w, "channel"), w.write_uuid(id(7));
    // The count has to equal the number of rounds of the loop below, 2000 up to and including
    // 2019.
    key(w, "events"), w.write_array_header(20);
    for (std::uint64_t seq = 2000; seq < 2020; ++seq) channel_event(w, seq);
    key(w, "more"), w.write_bool(true);
  });
}

std::vector<std::string> make_mix() {
  // The mix comes to 85 frames: 60 single events, 6 typing, 4 acks, 1 batch, 3 channel pages, 1
  // presence list and 10 pings.
  std::vector<std::string> mix;
  for (std::uint64_t seq = 1000; seq < 1060; ++seq) {
    mix.push_back(frame("channel.event", 0, [&](MsgpackWriter& w) { channel_event(w, seq); }));
    if (seq % 10 == 0)
      mix.push_back(frame("typing", 0, [&](MsgpackWriter& w) {
        w.write_map_header(2);
        key(w, "channel"), w.write_uuid(id(7));
        key(w, "user"), w.write_uuid(id(seq));
      }));
    if (seq % 15 == 0)
      mix.push_back(frame("msg.ack", static_cast<std::uint32_t>(seq), [&](MsgpackWriter& w) {
        // The fields of an ack go by position in an array, without keys, so their order matters.
        w.write_array_header(4);
        w.write_uuid(id(7)), w.write_uint(seq), w.write_uuid(id(seq)),
            w.write_int(1780000000000000);
      }));
  }
  mix.push_back(events_batch());
  for (int page = 0; page < 3; ++page)
    mix.push_back(frame("channels.state", 0, [&](MsgpackWriter& w) {
      w.write_map_header(2);
      key(w, "channels"), w.write_array_header(200);
      for (std::uint64_t c = 0; c < 200; ++c) {
        w.write_array_header(4);
        w.write_uuid(id(c)), w.write_uint(5000 + c), w.write_uint(4990 + c), w.write_uint(c % 4);
      }
      // The first two pages announce another one; the third ends the series.
      key(w, "more"), w.write_bool(page < 2);
    }));
  mix.push_back(frame("presence.list", 0, [&](MsgpackWriter& w) {
    w.write_map_header(1);
    key(w, "users"), w.write_array_header(50);
    for (std::uint64_t u = 0; u < 50; ++u) {
      // Every fourth user has a status and dnd_until besides user and state, 13 of the 50, so the
      // header is 4 or 2 to match.
      w.write_map_header(u % 4 == 0 ? 4 : 2);
      key(w, "user"), w.write_uuid(id(u));
      key(w, "state"), w.write_str(u % 3 == 0 ? "away" : "active");
      if (u % 4 == 0) {
        key(w, "status"), w.write_map_header(2);
        key(w, "text"), w.write_str("In a meeting");
        key(w, "emoji"), w.write_str(":calendar:");
        key(w, "dnd_until"), w.write_int(1781000000000000);
      }
    }
  }));
  for (int i = 0; i < 10; ++i)
    mix.push_back(frame("ping", 0, [](MsgpackWriter& w) { w.write_map_header(0); }));
  return mix;
}

// Built on first use and then shared, so both decoders read the same bytes and encoding stays out
// of the timing.
const std::vector<std::string>& mix() {
  static const std::vector<std::string> m = make_mix();
  return m;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& f : mix()) n += static_cast<std::int64_t>(f.size());
  return n;
}

void Ours(benchmark::State& state) {
  // Checked once before timing, because a decoder that rejects a frame early would look fast.
  // After SkipWithError the timing loop does not run.
  for (const auto& f : mix())
    if (!talvenor::protocol::decode_server_frame(f)) state.SkipWithError("a frame did not decode");
  for (auto _ : state) {
    for (const auto& f : mix()) {
      auto decoded = talvenor::protocol::decode_server_frame(f);
      benchmark::DoNotOptimize(decoded);
    }
  }
  // One iteration decodes the whole mix, so the items are frames, not rounds.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix().size()));
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(Ours);

void MsgpackCxx(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : mix()) {
      msgpack::object_handle oh = msgpack::unpack(f.data(), f.size());
      // Reading via.map is valid because the top level of each frame is a map. The handle owns the
      // object tree and releases it at the end of each round, so that is timed too.
      benchmark::DoNotOptimize(oh.get().via.map.ptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix().size()));
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(MsgpackCxx);

// The batch alone: one frame of 20 events, every one validated as a record.
const std::string kBatch = events_batch();

void OursEventsBatch(benchmark::State& state) {
  if (!talvenor::protocol::decode_server_frame(kBatch))
    state.SkipWithError("the batch did not decode");
  for (auto _ : state) {
    auto decoded = talvenor::protocol::decode_server_frame(kBatch);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatch.size()));
}
BENCHMARK(OursEventsBatch);

void MsgpackCxxEventsBatch(benchmark::State& state) {
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(kBatch.data(), kBatch.size());
    benchmark::DoNotOptimize(oh.get().via.map.ptr);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatch.size()));
}
BENCHMARK(MsgpackCxxEventsBatch);

}  // namespace

// Allocations of one decode of `frame`, its destruction included.
std::uint64_t allocations_of(const std::string& frame) {
  // The result is the difference of two readings. The inner braces destroy the decoded frame
  // before the second one. The counter is global, so nothing else may allocate in between, on
  // other threads either.
  const std::uint64_t before = g_allocations.load();
  { auto decoded = talvenor::protocol::decode_server_frame(frame); }
  return g_allocations.load() - before;
}

int main(int argc, char** argv) {
  // Calling mix() here builds the frames before the counting below.
  std::printf("%zu frames, %lld bytes per round (items_per_second = frames per second)\n",
              mix().size(), static_cast<long long>(total_bytes()));
  std::uint64_t mix_allocations = 0;
  for (const auto& f : mix()) mix_allocations += allocations_of(f);
  std::printf("ours: %llu allocations per round, %llu per channel.events batch of 20 events\n",
              static_cast<unsigned long long>(mix_allocations),
              static_cast<unsigned long long>(allocations_of(kBatch)));
  // BENCHMARK registers a function under its own name, so these strings have to follow any
  // renaming of the functions.
  return talvenor::bench::run_with_ratios(
      argc, argv,
      {{"Ours", {"MsgpackCxx", 1.0}}, {"OursEventsBatch", {"MsgpackCxxEventsBatch", 1.0}}});
}
