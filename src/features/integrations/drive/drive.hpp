#pragma once
// The account's Drive for everything but downloads: storing an upload in a channel's Drive space,
// listing a folder, looking a file up to attach, and who of a channel cannot open a file. The
// client has no Drive connection of its own, so its one provider says so for every operation;
// downloads take their own road (features/files/download.hpp).
//
//   auto folder = co_await linked->drive->list_folder(std::nullopt);
//   // → Invalid "Drive connection is not ready"
//
// Thread rules: providers are shared between tasks and hold nothing to lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::integrations {

template <class T>
using DriveTask = boost::asio::awaitable<state::Result<T>>;

using FileRef = model::DriveFile;

struct DriveEntry {
  common::Uuid node_id;
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::string mime;
  common::Timestamp modified_at;
  friend bool operator==(const DriveEntry&, const DriveEntry&) = default;
};

struct DriveFolder {
  std::optional<common::Uuid> folder;  // none for the top folder
  std::optional<common::Uuid> parent;
  std::string name;
  std::vector<DriveEntry> entries;
  friend bool operator==(const DriveFolder&, const DriveFolder&) = default;
};

struct UploadTarget {
  common::Uuid channel_id;
  bool direct = false;  // a dm or group
  friend bool operator==(const UploadTarget&, const UploadTarget&) = default;
};

// Addresses are e-mails with ASCII A to Z lowered; people_without_access answers them in the form
// it was given them, which is how callers match them back to users.
class DriveProvider {
 public:
  virtual ~DriveProvider() = default;
  virtual DriveTask<FileRef> upload_file(UploadTarget target, std::string name, std::string mime,
                                         std::span<const std::uint8_t> bytes,
                                         std::vector<std::string> addresses) const = 0;
  virtual DriveTask<DriveFolder> list_folder(std::optional<common::Uuid> folder) const = 0;
  virtual DriveTask<FileRef> node_file(common::Uuid node) const = 0;
  virtual DriveTask<std::vector<std::string>> people_without_access(
      common::Uuid node, std::vector<std::string> addresses) const = 0;
  virtual DriveTask<void> grant_access(common::Uuid node,
                                       std::vector<std::string> addresses) const = 0;
};

inline constexpr std::string_view kDriveNotReady = "Drive connection is not ready";

class NotReadyDrive final : public DriveProvider {
 public:
  DriveTask<FileRef> upload_file(UploadTarget, std::string, std::string,
                                 std::span<const std::uint8_t>,
                                 std::vector<std::string>) const override;
  DriveTask<DriveFolder> list_folder(std::optional<common::Uuid>) const override;
  DriveTask<FileRef> node_file(common::Uuid) const override;
  DriveTask<std::vector<std::string>> people_without_access(
      common::Uuid, std::vector<std::string>) const override;
  DriveTask<void> grant_access(common::Uuid, std::vector<std::string>) const override;
};

}  // namespace talvenor::features::integrations
