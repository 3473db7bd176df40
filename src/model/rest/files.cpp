/*
 * Turns upload answers from JSON text into records, and a file's name, size and MIME type into a
 * ticket request body; parse failures come back in the Result.
 */
#include "model/rest/files.hpp"

#include "model/rest/detail/enum_text.hpp"

namespace talvenor::model::rest {

codec::Result<UploadTicket> parse_upload_ticket_json(std::string_view bytes) {
  return codec::parse_json_record<UploadTicket>(bytes);
}

codec::Result<DriveUploaded> parse_drive_uploaded_json(std::string_view bytes) {
  return codec::parse_json_record<DriveUploaded>(bytes);
}

codec::Result<DriveFile> parse_drive_file_json(std::string_view bytes) {
  return codec::parse_json_record<DriveFile>(bytes);
}

std::string encode_file_ticket_body(std::string_view name, std::uint64_t size,
                                    std::string_view mime) {
  // The braces fill the record by position, and the views are copied because it owns its strings.
  return detail::encode_body(FileTicketRequest{std::string(name), size, std::string(mime)});
}

}  // namespace talvenor::model::rest
