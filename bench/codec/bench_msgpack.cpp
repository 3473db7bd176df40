// MessagePack decoding of a stream of representative records: ours straight into the records,
// against msgpack-cxx unpacking the same bytes into its object tree.
#include <msgpack.hpp>

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "bench_common.hpp"
#include "codec/codec.hpp"

namespace {

using talvenor::common::Timestamp;
using talvenor::common::Uuid;

struct Event {
  Uuid channel;
  std::uint64_t seq = 0;
  Timestamp at;
  std::optional<Uuid> actor;
  std::string body;
  std::vector<std::string> mentions;
  bool pinned = false;
  std::optional<std::uint32_t> reply_count;
};
BOOST_DESCRIBE_STRUCT(Event, (), (channel, seq, at, actor, body, mentions, pinned, reply_count))

}  // namespace

template <>
struct talvenor::codec::RecordTraits<Event> {
  static constexpr auto spec =
      record_spec("Event", optional(&Event::actor), defaulted(&Event::mentions),
                  defaulted(&Event::pinned), optional(&Event::reply_count));
};

namespace {

// Varies which fields are set, so a decoder meets both present and absent values: with n at 200,
// 100 events have an actor and 40 have mentions. The vector is written as one top-level array,
// which MsgpackCxx() relies on when it takes via.array.ptr.
std::string make_stream(std::size_t n) {
  std::vector<Event> events(n);
  for (std::size_t i = 0; i < n; ++i) {
    Event& e = events[i];
    e.channel.bytes[0] = static_cast<std::uint8_t>(i);
    e.seq = 1000 + i;
    e.at.micros = 1704067200000000 + static_cast<std::int64_t>(i) * 1000003;
    if (i % 2) e.actor = e.channel;
    e.body = "message number " + std::to_string(i) + " with some ordinary chat text in it";
    if (i % 5 == 0) e.mentions = {"alice", "bob"};
    e.pinned = i % 7 == 0;
    // Event 0 gets a reply_count that is present and zero, which differs from the empty optional
    // of events 1 and 2.
    if (i % 3 == 0) e.reply_count = static_cast<std::uint32_t>(i);
  }
  std::string out;
  talvenor::codec::MsgpackWriter w(out);
  talvenor::codec::write_value(w, events);
  return out;
}

// Made once, on the first call before a timed loop, so both benchmarks decode the same bytes.
const std::string& stream() {
  static const std::string s = make_stream(200);
  return s;
}

// Each pass has a new reader and a new vector, so it decodes the whole stream and pays for its
// allocations every time.
void Ours(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    talvenor::codec::MsgpackReader r(bytes);
    std::vector<Event> events;
    auto s = talvenor::codec::read_value(r, events);
    if (!s) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(events.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Ours);

// Ends at the library's object tree, without filling any Event; freeing the tree falls inside the
// timed loop as well.
void MsgpackCxx(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(oh.get().via.array.ptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(MsgpackCxx);

}  // namespace

// The ratio is the CPU time of msgpack-cxx over ours, so 1.0 means at least as fast. Missing the
// goal shows only in the printed line; the exit code stays 0.
int main(int argc, char** argv) {
  return talvenor::bench::run_with_ratios(argc, argv, {{"Ours", {"MsgpackCxx", 1.0}}});
}
