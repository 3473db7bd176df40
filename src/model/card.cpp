/*
 * Reads and writes card blocks, whose type tag sits among the block's own fields. Reading takes
 * the tag out first, then hands the remaining fields to the reader of the matching body. Writing
 * goes the other way, putting the tag first and the body's fields after it. Both directions rely
 * on one numbering, shared by the tag table, the variant's alternatives and the switch in
 * read_card_block.
 */
#include "model/card.hpp"

#include <array>

#include "model/detail/buffered.hpp"

namespace talvenor::model {

namespace {

using codec::DecodedValue;
using Kind = DecodedValue::Kind;

// Indexed by the variant's index when writing, so the order must be that of CardBlock::value.
constexpr std::array<std::string_view, 8> kBlockTags = {"header",  "text",    "fields",  "image",
                                                        "context", "divider", "actions", "unknown"};
constexpr std::size_t kUnknownIndex = 7;
constexpr std::string_view kCardBlockExpected = "internally tagged enum CardBlock";

// Every text that names no known type, "unknown" included, is the catch-all.
codec::Result<std::size_t> block_type(const DecodedValue& tag) {
  if (detail::is_text_or_bytes(tag)) {
    for (std::size_t i = 0; i < kUnknownIndex; ++i)
      if (tag.bytes == kBlockTags[i]) return i;
    return kUnknownIndex;
  }
  // Index 2 means "fields"; 7 or 900 both become the catch-all. A tag that is neither text, bytes
  // nor an unsigned number is an error, not an unknown block.
  if (tag.kind == Kind::UInt) return tag.u < kUnknownIndex ? tag.u : kUnknownIndex;
  return std::unexpected(
      codec::invalid_type(codec::describe(tag), codec::kExpectVariantIdentifier));
}

template <class Body>
codec::Result<CardBlock> body_as(const DecodedValue& body) {
  CardBlock b;
  // The record reader checks the fields, and its error passes through unchanged; only a complete
  // body is put into the variant.
  b.value = TV_TRY(detail::read_buffered<Body>(body));
  return b;
}

// A block without fields takes any map body unread; an array body must be empty.
template <class Body>
codec::Result<CardBlock> empty_body(const DecodedValue& body) {
  // So {"type": "divider", "x": 1} is accepted, while ["divider", 1] is refused for its one extra
  // element.
  if (body.kind == Kind::Array && !body.items.empty())
    return std::unexpected(codec::invalid_length(body.items.size(), "0 elements in sequence"));
  return CardBlock{Body{}};
}

}  // namespace

codec::Result<CardBlock> read_card_block(const DecodedValue& v) {
  std::size_t type = 0;
  DecodedValue body;
  if (v.kind == Kind::Map) {
    bool tagged = false;
    std::vector<DecodedValue> kept;
    // The tag may stand at any position in the map, so every entry is visited before the body is
    // read.
    for (std::size_t i = 0; i < v.map_size(); ++i) {
      const DecodedValue& k = v.key(i);
      if (detail::is_text_or_bytes(k) && k.bytes == "type") {
        // A repeated tag is refused, because the type would otherwise depend on which one came
        // last.
        if (tagged) return std::unexpected(codec::duplicate_field("type"));
        tagged = true;
        type = TV_TRY(block_type(v.value(i)));
        continue;
      }
      // Key and value are pushed in turn, the flat layout DecodedValue::map is given below. They
      // are copied, since `v` belongs to the caller.
      kept.push_back(k);
      kept.push_back(v.value(i));
    }
    if (!tagged) return std::unexpected(codec::missing_field("type"));
    body = DecodedValue::map(std::move(kept));
  } else if (v.kind == Kind::Array) {
    if (v.items.empty()) return std::unexpected(codec::missing_field("type"));
    type = TV_TRY(block_type(v.items[0]));
    // The fields follow the tag by position: ["header", "Hi"] gives type 0 and the body ["Hi"].
    body = DecodedValue::array(std::vector<DecodedValue>(v.items.begin() + 1, v.items.end()));
  } else {
    return std::unexpected(codec::invalid_type(codec::describe(v), kCardBlockExpected));
  }
  // The case numbers are positions in kBlockTags. A new block type needs its tag, its variant
  // alternative, its case and a higher kUnknownIndex together.
  switch (type) {
    case 0:
      return body_as<CardBlock::Header>(body);
    case 1:
      return body_as<CardBlock::Text>(body);
    case 2:
      return body_as<CardBlock::Fields>(body);
    case 3:
      return body_as<CardBlock::Image>(body);
    case 4:
      return body_as<CardBlock::Context>(body);
    case 5:
      return empty_body<CardBlock::Divider>(body);
    case 6:
      return body_as<CardBlock::Actions>(body);
    default:
      return empty_body<CardBlock::Unknown>(body);
  }
}

codec::Result<std::vector<CardBlock>> read_card_blocks(const DecodedValue& v) {
  if (v.kind != Kind::Array)
    return std::unexpected(codec::invalid_type(codec::describe(v), codec::kExpectSequence));
  std::vector<CardBlock> out;
  out.reserve(v.items.size());
  // One block that cannot be read fails the whole list.
  for (const auto& item : v.items) out.push_back(TV_TRY(read_card_block(item)));
  return out;
}

codec::Result<MessageCard> read_message_card(const DecodedValue& v) {
  // The elements of "blocks" come back to read_card_block through ValueCodec<CardBlock>.
  return detail::read_buffered<MessageCard>(v);
}

namespace {

// The variant's fields after the "type" entry, with the record's omissions.
template <class Body, class Entry>
void block_fields(const Body& body, std::size_t& count, Entry&& entry) {
  constexpr const auto& spec = codec::spec_of<Body>();
  std::size_t i = 0;
  boost::mp11::mp_for_each<codec::members_of<Body>>([&](auto D) {
    // The index advances before the omission test, so that a skipped field does not shift the
    // specs of the members after it.
    const codec::FieldSpec& f = spec.fields[i++];
    if (!codec::is_written(f, body.*D.pointer, false)) return;
    ++count;
    entry(f.key, body.*D.pointer);
  });
}

}  // namespace

void write_card_block(const CardBlock& b, codec::MsgpackWriter& w) {
  std::visit(
      [&](const auto& body) {
        // A MessagePack map states its size up front, so a first pass only counts. It starts at 1
        // for the "type" entry: a block with one written field gets a header of 2.
        std::size_t count = 1;
        block_fields(body, count, [](std::string_view, const auto&) {});
        w.write_map_header(static_cast<std::uint32_t>(count));
        w.write_str("type");
        w.write_str(kBlockTags[b.value.index()]);
        std::size_t unused = 0;
        // The second pass must leave out the same fields as the first, or the header would not
        // match the entries; both therefore go through block_fields.
        block_fields(body, unused, [&](std::string_view key, const auto& value) {
          w.write_str(key);
          codec::write_value(w, value);
        });
      },
      b.value);
}

void write_message_card(const MessageCard& c, codec::MsgpackWriter& w) { codec::write_value(w, c); }

void write_card_block_json(const CardBlock& b, codec::JsonWriter& w) {
  std::visit(
      [&](const auto& body) {
        w.begin_object();
        w.key("type");
        w.string(kBlockTags[b.value.index()]);
        constexpr const auto& spec = codec::spec_of<std::remove_cvref_t<decltype(body)>>();
        std::size_t i = 0;
        // A JSON object is closed by its end mark and needs no count, so a single pass is enough.
        // is_written gets true here and false in the MessagePack writer, so the omissions can
        // differ between the two.
        boost::mp11::mp_for_each<codec::members_of<std::remove_cvref_t<decltype(body)>>>(
            [&](auto D) {
              const codec::FieldSpec& f = spec.fields[i++];
              if (!codec::is_written(f, body.*D.pointer, true)) return;
              w.key(f.key);
              codec::write_json_value(w, body.*D.pointer);
            });
        w.end_object();
      },
      b.value);
}

}  // namespace talvenor::model
