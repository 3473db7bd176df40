#include "protocol/user_events.hpp"

#include "codec/tagged.hpp"
#include "protocol/detail/stream_helpers.hpp"

namespace talvenor::protocol {

namespace {

template <std::size_t I, class T>
codec::Result<UserEventBody> body_of(const codec::DecodedValue& data, bool held) {
  UserEventBody body;
  auto rec = TV_TRY(detail::read_buffered<T>(data, held));
  using Alt = std::variant_alternative_t<I, decltype(body.value)>;
  if constexpr (codec::is_unique_ptr<Alt>::value) {
    body.value.template emplace<I>(std::make_unique<T>(std::move(rec)));
  } else {
    body.value.template emplace<I>(std::move(rec));
  }
  return body;
}

codec::Result<UserEventBody> payload(std::size_t kind, const codec::DecodedValue& data, bool held) {
  switch (static_cast<UserEventKind>(kind)) {
    case UserEventKind::ChannelJoined:
      return body_of<0, ChannelMembershipData>(data, held);
    case UserEventKind::ChannelLeft:
      return body_of<1, ChannelLeftData>(data, held);
    case UserEventKind::ChannelUpdated:
      return body_of<2, ChannelMembershipData>(data, held);
    case UserEventKind::Read:
      return body_of<3, ReadData>(data, held);
    case UserEventKind::ThreadRead:
      return body_of<4, ThreadReadData>(data, held);
    case UserEventKind::MentionNew:
      return body_of<5, MentionNewData>(data, held);
    case UserEventKind::PrefsChanged:
      return body_of<6, PrefsChangedData>(data, held);
    case UserEventKind::SavedChanged:
      return body_of<7, SavedChangedData>(data, held);
    case UserEventKind::ProfileChanged:
      return body_of<8, ProfileChangedData>(data, held);
    case UserEventKind::Unknown:
      break;
  }
  return std::unexpected(codec::custom_error("tagged body"));
}

}  // namespace

codec::Result<UserEventBody> user_event_body_from_decoded(const codec::DecodedValue& v) {
  if (!codec::names_other_kind(v, kUserEventKindTexts)) {
    if (auto parts = codec::split_tagged(v, kUserEventKindTexts)) {
      if (auto known = payload(parts->kind, *parts->data, parts->data_first)) return known;
    }
  }
  if (auto unknown = model::unknown_kind_from_decoded(v)) {
    UserEventBody body;
    body.value.emplace<model::UnknownKind>(std::move(*unknown));
    return body;
  }
  return std::unexpected(codec::no_variant_matched("UserEventBody"));
}

codec::Result<UserEvent> deserialize_user_event_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<UserEvent>(r);
}

}  // namespace talvenor::protocol
