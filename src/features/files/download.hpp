#pragma once
// Saving a file a message refers to: the user picks the place first, then the bytes come from the
// chat service (guest projects and managed guests) or from the account's Drive through a
// short-lived device session, stream into a temporary file beside the chosen one, and replace it
// only when their count is exactly the size the reference promises.
//
//   auto saved = co_await core_download_file(core, dialog, account, channel, file);
//   // true: saved; false: the dialog was cancelled
//
// Thread rules: a coroutine on the core's executor; the dialog and every file operation wait on
// blocking workers. The session token lives in the command's memory only and is never logged.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "features/files/progress.hpp"
#include "features/files/save_dialog.hpp"
#include "features/files/temp_file.hpp"
#include "manager/client_core.hpp"
#include "model/attachment.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"

namespace talvenor::features::files {

inline constexpr std::string_view kDriveClient = "morquel-talvenor";
inline constexpr std::string_view kDriveDeviceName = "Talvenor file download";
inline constexpr std::uint64_t kSessionLimit = 131072;
inline constexpr std::chrono::seconds kContentTimeout{1800};

// The Drive API base of the account, when the file's Drive is the account's own.
state::Result<std::string> check_drive_link(const net::ServiceUrl& account_drive,
                                            std::string_view file_drive);

// The Drive way once the account's Drive API base and access token are known: the session
// exchange, the content into the temporary file, and the end of the session.
boost::asio::awaitable<state::Result<void>> fetch_from_drive(
    net::HttpClient& http, std::string base, net::ServiceUrl issuer,
    std::string access_token, const model::DriveFile& file, TempFile& tmp, Progress& progress);

// Streams a 200 answer of exactly the file's size into the temporary file and syncs it.
boost::asio::awaitable<state::Result<void>> write_download(net::HttpResponse& response,
                                                           const model::DriveFile& file,
                                                           TempFile& tmp, Progress& progress);

boost::asio::awaitable<state::Result<net::HttpResponse>> fetch_file_version(
    const engine::ApiClient& api, const common::Uuid& node, const common::Uuid& version);

boost::asio::awaitable<IpcResult<bool>> core_download_file(
    std::shared_ptr<manager::ClientCore> core, std::shared_ptr<SaveDialog> dialog,
    common::Uuid account, common::Uuid channel, model::DriveFile file);

}  // namespace talvenor::features::files
