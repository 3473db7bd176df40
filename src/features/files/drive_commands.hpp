#pragma once
// The Drive picker's commands: browse a folder, look up the picked file with the channel's people
// who cannot open it, and grant them access. They reach the account's Drive provider; with no
// Drive connection that provider refuses, and the steps before it still run and fail first.
//
//   auto json = co_await core_pick_from_drive(core, account, channel, node);
//   // {"accountId","channelId","file":{…},"withoutAccess":[…]}
//
// Thread rules: coroutines on the core's executor; the look-ups take their own locks, none is
// held across a wait.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "features/integrations/drive/drive.hpp"
#include "manager/client_core.hpp"
#include "model/rest/ui.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::files {

template <class T>
using FileTask = boost::asio::awaitable<state::Result<T>>;

// The lower-cased e-mails of the channel's people, in user order, duplicates and empties kept.
FileTask<std::vector<std::string>> channel_people_addresses(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel);

std::string write_drive_folder_view(const common::Uuid& account,
                                    const integrations::DriveFolder& folder);
// The picked file with the channel's people who cannot open it.
std::string write_drive_pick_view(const common::Uuid& account, const common::Uuid& channel,
                                  const model::DriveFile& file,
                                  std::span<const model::rest::PersonView> without_access);

// The JSON answers.
FileTask<std::string> core_drive_folder(std::shared_ptr<manager::ClientCore> core,
                                        common::Uuid account, std::optional<common::Uuid> folder);
FileTask<std::string> core_pick_from_drive(std::shared_ptr<manager::ClientCore> core,
                                           common::Uuid account, common::Uuid channel,
                                           common::Uuid node);
FileTask<void> core_grant_drive_access(std::shared_ptr<manager::ClientCore> core,
                                       common::Uuid account, common::Uuid channel,
                                       common::Uuid node);

}  // namespace talvenor::features::files
