// Every REST answer reader on arbitrary bytes: no crash, and whatever reads writes text that reads
// back and writes the same text again. (An attachment of unknown kind keeps the value it came
// with, which the JSON form leaves out, so records are compared from the written text on.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "model/attachment.hpp"
#include "model/rest/apps.hpp"
#include "model/rest/channels.hpp"
#include "model/rest/devices.hpp"
#include "model/rest/files.hpp"
#include "model/rest/messages.hpp"
#include "model/rest/people.hpp"

namespace {

using namespace talvenor;

template <class T>
void check(std::string_view input) {
  auto first = codec::parse_json_record<T>(input);
  if (!first) return;
  std::string text;
  codec::write_json_record(*first, text);
  auto second = codec::parse_json_record<T>(text);
  if (!second) std::abort();
  std::string again;
  codec::write_json_record(*second, again);
  if (again != text) std::abort();
  auto third = codec::parse_json_record<T>(again);
  if (!third || !(*third == *second)) std::abort();
}

// Attachments in a JSON record are read straight from the text when they have the usual shape: they
// must read exactly as the held value of each reads.
void check_attachments(std::string_view input) {
  auto streamed = codec::parse_json_record<std::vector<model::Attachment>>(input);
  auto held = model::read_attachments_json(input);
  if (streamed.has_value() != held.has_value()) std::abort();
  if (held && !(*held == *streamed)) std::abort();
}

template <class T>
void check_tree(std::string_view input) {
  auto tree = codec::parse_json_value(input);
  if (!tree) return;
  (void)codec::record_from_json_value<T>(std::move(*tree));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace model;
  using namespace model::rest;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check<Me>(input);
  check<UserList>(input);
  check<UserGroupList>(input);
  check<MyChannelList>(input);
  check<ChannelView>(input);
  check<ChannelList>(input);
  check<ChannelMemberList>(input);
  check<MessagePage>(input);
  check<ThreadPage>(input);
  check<SavedItemList>(input);
  check<FollowedThreadList>(input);
  check<PinList>(input);
  check<SearchResults>(input);
  check<BotList>(input);
  check<BotCreated>(input);
  check<CommandList>(input);
  check<CommandResult>(input);
  check<WebhookList>(input);
  check<WebhookCreated>(input);
  check<DeviceList>(input);
  check<DeviceInfo>(input);
  check<UploadTicket>(input);
  check<DriveUploaded>(input);
  check_attachments(input);
  check_tree<UserList>(input);
  check_tree<MyChannel>(input);
  check_tree<ChannelMemberList>(input);
  return 0;
}
