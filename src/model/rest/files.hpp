/*
 * Describes the records exchanged during an upload and their mapping to JSON. For each record,
 * BOOST_DESCRIBE_STRUCT lists the members and a RecordTraits specialization gives the codec a name
 * and the optional members. A new member therefore has to go into the struct and its description,
 * and into the traits too if it may be absent.
 */
#pragma once
// Uploading a file to a channel: the ticket request and the answers of the service and the Drive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"

namespace talvenor::model::rest {

// encode_file_ticket_body fills this by position. Both name and mime are strings, so swapping them
// here would still compile but send each under the other's key.
struct FileTicketRequest {
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
};
BOOST_DESCRIBE_STRUCT(FileTicketRequest, (), (name, size, mime))

struct UploadTicket {
  std::string drive;
  std::string upload_url;
  std::string ticket;
  common::Timestamp expires_at;
  // Empty when the answer gives no such instant; expires_at, in contrast, is a plain value.
  std::optional<common::Timestamp> delete_after;
  friend bool operator==(const UploadTicket&, const UploadTicket&) = default;
};
BOOST_DESCRIBE_STRUCT(UploadTicket, (), (drive, upload_url, ticket, expires_at, delete_after))

struct DriveUploaded {
  common::Uuid node_id;
  common::Uuid version_id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  friend bool operator==(const DriveUploaded&, const DriveUploaded&) = default;
};
BOOST_DESCRIBE_STRUCT(DriveUploaded, (), (node_id, version_id, name, size, mime))

codec::Result<UploadTicket> parse_upload_ticket_json(std::string_view bytes);
codec::Result<DriveUploaded> parse_drive_uploaded_json(std::string_view bytes);
// POST /channels/{id}/files.
codec::Result<DriveFile> parse_drive_file_json(std::string_view bytes);

// {"name":...,"size":...,"mime":...}: the body of POST /channels/{id}/files/ticket.
std::string encode_file_ticket_body(std::string_view name, std::uint64_t size,
                                    std::string_view mime);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
// The specializations stay in the header because they must be declared before the codec is first
// instantiated for these records.
template <>
struct RecordTraits<model::rest::FileTicketRequest> {
  static constexpr auto spec = record_spec("FileTicketRequest");
};
template <>
struct RecordTraits<model::rest::UploadTicket> {
  static constexpr auto spec =
      record_spec("UploadTicket", optional(&model::rest::UploadTicket::delete_after));
};
template <>
struct RecordTraits<model::rest::DriveUploaded> {
  static constexpr auto spec = record_spec("DriveUploaded");
};
}  // namespace talvenor::codec
