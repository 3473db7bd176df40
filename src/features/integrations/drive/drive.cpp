/*
 * Each operation is a coroutine whose single step hands back the error built by not_ready, so the
 * awaiting caller receives it as a failed result and not as an exception. The arguments go unread
 * and no state is kept between calls.
 */
#include "features/integrations/drive/drive.hpp"

namespace talvenor::features::integrations {
namespace {

state::CoreError not_ready() { return state::CoreError::invalid(kDriveNotReady); }

}  // namespace

DriveTask<FileRef> NotReadyDrive::upload_file(UploadTarget, std::string, std::string,
                                              std::span<const std::uint8_t>,
                                              std::vector<std::string>) const {
  // co_return makes the body a coroutine; a plain return could not turn this error into the
  // awaitable.
  co_return std::unexpected(not_ready());
}
DriveTask<DriveFolder> NotReadyDrive::list_folder(std::optional<common::Uuid>) const {
  co_return std::unexpected(not_ready());
}
DriveTask<FileRef> NotReadyDrive::node_file(common::Uuid) const {
  co_return std::unexpected(not_ready());
}
DriveTask<std::vector<std::string>> NotReadyDrive::people_without_access(
    common::Uuid, std::vector<std::string>) const {
  co_return std::unexpected(not_ready());
}
DriveTask<void> NotReadyDrive::grant_access(common::Uuid, std::vector<std::string>) const {
  co_return std::unexpected(not_ready());
}

}  // namespace talvenor::features::integrations
