#pragma once
// A whole conversation leaving the system as one JSON document: the channel's details, a note
// that files travel as Drive references only, and every message with its thread replies, sorted
// by seq. The messages come from the service page by page (the local store may hold only part of
// them); the limits bound what is held in memory until the document is written.
//
// Each message is written once, as compact JSON, when it is collected: that text is what its size
// counts and what is kept, far smaller than the record it came from.
// The document is that text laid out again, keys sorted and indented, without reading it back
// into values, and goes to the file in big pieces as it is formed.
//
//   ExportState state;
//   for (auto& m : page.messages) if (auto ok = export_channel_json(m, state); !ok) …
//   sort_export(state);
//   auto saved = save_export_document(target, details, exported_at, state);
//
// Thread rules: the document functions are pure (the save blocks on the disk: run it on a
// blocking worker); core_export_channel is a coroutine on the core's executor whose dialog and
// file write wait on blocking workers. No lock is held across a request.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/json_value.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "features/files/save_dialog.hpp"
#include "manager/client_core.hpp"
#include "model/message.hpp"
#include "model/rest/ui.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::files {

inline constexpr std::size_t kExportMessageLimit = 100000;
inline constexpr std::uint64_t kExportByteLimit = 67108864;
inline constexpr std::uint32_t kExportPage = 200;
inline constexpr std::string_view kExportFormat = "talvenor-conversation-v1";
inline constexpr std::string_view kExportFilesNote =
    "Drive references; file contents are not included";
inline constexpr std::string_view kExportTooLarge =
    "conversation exceeds the 100000 message / 64 MiB export limit";
inline constexpr std::string_view kHistoryStuck = "export history did not advance";
inline constexpr std::string_view kThreadStuck = "export thread did not advance";
inline constexpr std::string_view kExportFileName = "talvenor-conversation.json";

// One collected message: its seq and where its compact JSON sits in ExportState::compact.
struct ExportedMessage {
  std::uint64_t seq = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct ExportState {
  std::vector<ExportedMessage> messages;  // in collection order
  std::string compact;                    // their compact JSON, one after the other
  std::uint64_t total_bytes = 0;          // of their compact JSON
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;
};

// Writes the message's compact JSON, applies the limits, then keeps it.
state::Result<void> export_channel_json(const model::Message& message, ExportState& state);
// By seq, stable, the first of each run of equal seqs kept.
std::vector<model::Message> sort_export(std::vector<model::Message> messages);
void sort_export(ExportState& state);
// The message objects, keys in byte order at every depth.
codec::JsonValue export_message_values(const std::vector<model::Message>& messages);
// The whole document, two-space indentation, no newline at its end.
std::string write_export_document(const model::rest::ChannelDetailsView& channel,
                                  common::Timestamp exported_at,
                                  const std::vector<model::Message>& messages);
// The document of the collected messages in their present order, written to a new file beside
// the target, synced and renamed onto it; the system's text on failure, the target untouched.
std::expected<void, std::string> save_export_document(
    const std::filesystem::path& target, const model::rest::ChannelDetailsView& channel,
    common::Timestamp exported_at, const ExportState& state);

// True when written, false when the dialog was cancelled.
boost::asio::awaitable<IpcResult<bool>> core_export_channel(
    std::shared_ptr<manager::ClientCore> core, std::shared_ptr<SaveDialog> dialog,
    common::Uuid account, common::Uuid channel);

}  // namespace talvenor::features::files
