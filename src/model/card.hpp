#pragma once
// Interactive message cards: an ordered list of blocks tagged by "type", with a catch-all for
// block types this client does not know.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "codec/record.hpp"
#include "common/time.hpp"
#include "model/enums.hpp"

namespace talvenor::model {

using common::Timestamp;

struct CardImage {
  std::string src;
  std::string alt;

  friend bool operator==(const CardImage&, const CardImage&) = default;
};
BOOST_DESCRIBE_STRUCT(CardImage, (), (src, alt))

enum class CardButtonStyle { Primary, Danger };
BOOST_DESCRIBE_ENUM(CardButtonStyle, Primary, Danger)

struct CardButton {
  std::string text;
  std::optional<CardButtonStyle> style;
  std::optional<std::string> url;
  std::optional<std::string> action_id;
  std::optional<std::string> value;

  friend bool operator==(const CardButton&, const CardButton&) = default;
};
BOOST_DESCRIBE_STRUCT(CardButton, (), (text, style, url, action_id, value))

struct CardField {
  std::optional<std::string> title;
  std::string text;
  bool wide = false;

  friend bool operator==(const CardField&, const CardField&) = default;
};
BOOST_DESCRIBE_STRUCT(CardField, (), (title, text, wide))

struct CardBlock {
  struct Header {
    std::string text;
    friend bool operator==(const Header&, const Header&) = default;
    BOOST_DESCRIBE_CLASS(Header, (), (text), (), ())
  };
  struct Text {
    std::string text;
    std::optional<CardImage> image;
    std::optional<CardButton> button;
    std::optional<std::string> block_id;
    friend bool operator==(const Text&, const Text&) = default;
    BOOST_DESCRIBE_CLASS(Text, (), (text, image, button, block_id), (), ())
  };
  struct Fields {
    std::vector<CardField> fields;
    friend bool operator==(const Fields&, const Fields&) = default;
    BOOST_DESCRIBE_CLASS(Fields, (), (fields), (), ())
  };
  struct Image {
    CardImage image;
    std::optional<std::string> title;
    friend bool operator==(const Image&, const Image&) = default;
    BOOST_DESCRIBE_CLASS(Image, (), (image, title), (), ())
  };
  struct Context {
    std::string text;
    std::optional<Timestamp> time;
    friend bool operator==(const Context&, const Context&) = default;
    BOOST_DESCRIBE_CLASS(Context, (), (text, time), (), ())
  };
  struct Divider {
    friend bool operator==(const Divider&, const Divider&) = default;
    BOOST_DESCRIBE_CLASS(Divider, (), (), (), ())
  };
  struct Actions {
    std::vector<CardButton> buttons;
    std::optional<std::string> block_id;
    friend bool operator==(const Actions&, const Actions&) = default;
    BOOST_DESCRIBE_CLASS(Actions, (), (buttons, block_id), (), ())
  };
  // Any block type this client does not know; nothing of it is kept.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
    BOOST_DESCRIBE_CLASS(Unknown, (), (), (), ())
  };

  // In tag order: the index of an alternative is the block type's variant index.
  std::variant<Header, Text, Fields, Image, Context, Divider, Actions, Unknown> value;

  friend bool operator==(const CardBlock&, const CardBlock&) = default;
};

struct MessageCard {
  std::optional<std::string> stripe;
  std::optional<std::string> fallback;
  std::vector<CardBlock> blocks;

  friend bool operator==(const MessageCard&, const MessageCard&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageCard, (), (stripe, fallback, blocks))

// A block from the buffered value of one element of "blocks".
codec::Result<CardBlock> read_card_block(const codec::DecodedValue& v);
// The buffered value of "blocks".
codec::Result<std::vector<CardBlock>> read_card_blocks(const codec::DecodedValue& v);
// The data of a "card" attachment.
codec::Result<MessageCard> read_message_card(const codec::DecodedValue& v);

// A map whose first entry is "type" with the block's tag text; an unknown block is written as
// {"type": "unknown"}.
void write_card_block(const CardBlock& b, codec::MsgpackWriter& w);
void write_message_card(const MessageCard& c, codec::MsgpackWriter& w);
void write_card_block_json(const CardBlock& b, codec::JsonWriter& w);

}  // namespace talvenor::model

namespace talvenor {

template <>
struct codec::RecordTraits<model::CardImage> {
  static constexpr auto spec = codec::record_spec("CardImage");
};

template <>
struct codec::EnumTraits<model::CardButtonStyle> {
  static constexpr std::string_view name = "CardButtonStyle";
  static constexpr std::array<std::string_view, 2> names = {"primary", "danger"};
};

// A card author may write the unit value of {"primary": ...} as {} as well as nil.
template <>
struct codec::ValueCodec<model::CardButtonStyle>
    : model::detail::EnumCodec<model::CardButtonStyle, true> {};

template <>
struct codec::RecordTraits<model::CardButton> {
  static constexpr auto spec = codec::record_spec("CardButton");
};

template <>
struct codec::RecordTraits<model::CardField> {
  static constexpr auto spec =
      codec::record_spec("CardField", codec::defaulted(&model::CardField::wide).omit_when_false());
};

// The block bodies: their names give the texts "struct variant CardBlock::Text" and
// "struct variant CardBlock::Text with 4 elements".
template <>
struct codec::RecordTraits<model::CardBlock::Header> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Header");
};

template <>
struct codec::RecordTraits<model::CardBlock::Text> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Text");
};

template <>
struct codec::RecordTraits<model::CardBlock::Fields> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Fields");
};

template <>
struct codec::RecordTraits<model::CardBlock::Image> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Image");
};

template <>
struct codec::RecordTraits<model::CardBlock::Context> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Context");
};

template <>
struct codec::RecordTraits<model::CardBlock::Divider> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Divider");
};

template <>
struct codec::RecordTraits<model::CardBlock::Actions> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Actions");
};

template <>
struct codec::RecordTraits<model::CardBlock::Unknown> {
  static constexpr auto spec = codec::record_spec("variant CardBlock::Unknown");
};

// Internally tagged by "type": read from the whole value, since the tag may follow the fields.
template <>
struct codec::ValueCodec<model::CardBlock> {
  template <class Src>
  static codec::Status read(Src& s, model::CardBlock& out) {
    if constexpr (std::is_same_v<Src, codec::DecodedSource>) {
      out = TV_TRY(model::read_card_block(s.current()));
    } else {
      codec::DecodedValue v;
      TV_TRY(s.read_decoded(v));
      auto b = model::read_card_block(v);
      if (!b) return std::unexpected(s.after_value(std::move(b).error()));
      out = std::move(*b);
    }
    return {};
  }
  static void write_msgpack(codec::MsgpackWriter& w, const model::CardBlock& b) {
    model::write_card_block(b, w);
  }
  static void write_json(codec::JsonWriter& w, const model::CardBlock& b) {
    model::write_card_block_json(b, w);
  }
};

template <>
struct codec::RecordTraits<model::MessageCard> {
  static constexpr auto spec = codec::record_spec("MessageCard");
};

}  // namespace talvenor
