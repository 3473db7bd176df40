#pragma once
// Storing a file the user attaches: the page sends the bytes, and they go to the company's Drive
// through the chat service, or straight to the Drive service with an upload ticket the chat
// service hands out (guests), as the account's file-sharing mode says at that moment. The answer
// is the file reference the page puts into a draft; nothing is kept here.
//
//   auto json = co_await core_upload_data(core, account, channel, "a.pdf", "", bytes);
//
// Thread rules: a coroutine on the core's executor; the account's locks are held only while the
// mode is worked out, never across a request. The ticket is used once and never logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "features/files/save_dialog.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::files {

inline constexpr std::uint64_t kUploadLimit = 67108864;
inline constexpr std::uint64_t kTicketPutAnswerLimit = 65536;
// The time the request that carries the file's bytes may take in all, in place of the HTTP
// client's 30 s: a file of the full 64 MiB needs more than that on an uplink of 17 Mbit/s.
inline constexpr std::chrono::seconds kUploadTimeout{1800};

// The FileRef JSON of the stored file.
boost::asio::awaitable<IpcResult<std::string>> core_upload_data(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel,
    std::string name, std::string mime, std::vector<std::uint8_t> data);

}  // namespace talvenor::features::files
