/*
 * Turns Drive requests into JSON answers or a grant. Each command is a chain of steps that returns
 * the first error unchanged, so later steps run only on good results. Channel people become users,
 * then e-mail addresses, and the addresses are what the Drive provider is asked about. The two
 * writers are synchronous and only format what the commands have already fetched.
 */
#include "features/files/drive_commands.hpp"

#include "codec/json_writer.hpp"
#include "features/calls/integrations.hpp"
#include "features/calls/people.hpp"
#include "features/channels/details.hpp"
#include "features/channels/lookups.hpp"
#include "features/messages/search/query.hpp"
#include "views/records.hpp"

namespace talvenor::features::files {
namespace {

using state::CoreError;

}  // namespace

// The id list and the users are moved along, as nothing here needs them after the addresses are
// taken.
FileTask<std::vector<std::string>> channel_people_addresses(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel) {
  auto ids = co_await calls::resolve_channel_people(core, account, channel);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  auto users = co_await calls::fetch_users(core, account, std::move(*ids));
  if (!users) co_return std::unexpected(std::move(users).error());
  co_return calls::user_email_addresses(std::move(*users));
}

std::string write_drive_folder_view(const common::Uuid& account,
                                    const integrations::DriveFolder& folder) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("accountId");
  w.uuid(account);
  // An absent folder or parent leaves its key out instead of writing null, while entries is
  // written even when empty: a listing with neither id and no entries gives accountId, name and an
  // empty array.
  if (folder.folder) {
    w.key("folder");
    w.uuid(*folder.folder);
  }
  if (folder.parent) {
    w.key("parent");
    w.uuid(*folder.parent);
  }
  w.key("name");
  w.string(folder.name);
  w.key("entries");
  w.begin_array();
  for (const auto& e : folder.entries) {
    w.begin_object();
    w.key("nodeId");
    w.uuid(e.node_id);
    w.key("name");
    w.string(e.name);
    w.key("folder");
    w.boolean(e.folder);
    w.key("size");
    w.uint(e.size);
    w.key("mime");
    w.string(e.mime);
    w.key("modifiedAt");
    w.timestamp(e.modified_at);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string write_drive_pick_view(const common::Uuid& account, const common::Uuid& channel,
                                  const model::DriveFile& file,
                                  std::span<const model::rest::PersonView> without_access) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("accountId");
  w.uuid(account);
  w.key("channelId");
  w.uuid(channel);
  w.key("file");
  views::write_drive_card_fields(w, file);
  // This call writes its own key, so none is set before it as there is for the file.
  channels::write_people_entry(w, "withoutAccess", without_access);
  w.end_object();
  return out;
}

FileTask<std::string> core_drive_folder(std::shared_ptr<manager::ClientCore> core,
                                        common::Uuid account, std::optional<common::Uuid> folder) {
  auto linked = calls::integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  // An empty folder id goes to the provider as it is; no default is chosen here.
  auto listed = co_await (*linked)->drive->list_folder(folder);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  co_return write_drive_folder_view(account, *listed);
}

FileTask<std::string> core_pick_from_drive(std::shared_ptr<manager::ClientCore> core,
                                           common::Uuid account, common::Uuid channel,
                                           common::Uuid node) {
  auto linked = calls::integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  // The file comes first, so a node that cannot be looked up fails before any people are fetched.
  auto file = co_await (*linked)->drive->node_file(node);
  if (!file) co_return std::unexpected(std::move(file).error());
  auto ids = co_await calls::resolve_channel_people(core, account, channel);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  auto users = co_await calls::fetch_users(core, account, std::move(*ids));
  if (!users) co_return std::unexpected(std::move(users).error());
  // The users are passed without a move, unlike in channel_people_addresses, because the same list
  // is narrowed below.
  auto without = co_await (*linked)->drive->people_without_access(
      node, calls::user_email_addresses(*users));
  if (!without) co_return std::unexpected(std::move(without).error());
  // Drive answers with addresses, the view needs people: of users A, B and C, if only B's address
  // came back, B alone goes on to resolve_people.
  messages::retain_users_with_addresses(*users, *without);
  auto people = channels::resolve_people(*core, account, *users);
  if (!people) co_return std::unexpected(std::move(people).error());

  co_return write_drive_pick_view(account, channel, *file, *people);
}

// The addresses are gathered anew and cover all the channel's people, not just those a pick
// reported, so someone who joined since then is included. They are resolved before the Drive
// look-up, the reverse of core_pick_from_drive, so a people error is the one returned when both
// would fail.
FileTask<void> core_grant_drive_access(std::shared_ptr<manager::ClientCore> core,
                                       common::Uuid account, common::Uuid channel,
                                       common::Uuid node) {
  auto addresses = co_await channel_people_addresses(core, account, channel);
  if (!addresses) co_return std::unexpected(std::move(addresses).error());
  auto linked = calls::integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  co_return co_await (*linked)->drive->grant_access(node, std::move(*addresses));
}

}  // namespace talvenor::features::files
