/*
 * Takes a file's bytes, stores them by one of three routes and answers with the stored file's card
 * fields as JSON. core_upload_data checks the size and hands over to upload, which checks the
 * account, the channel and the MIME type, asks sharing_mode how this account shares files, and
 * runs server_way, ticket_way or provider_way. The three routes share the result type Ref, so
 * failures become IPC errors in one place. The bytes stay in core_upload_data's frame and travel
 * below it as a span, so that frame must outlive the route.
 */
#include "features/files/upload.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "codec/json_writer.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "engine/rest_error.hpp"
#include "features/calls/integrations.hpp"
#include "features/channels/lookups.hpp"
#include "features/files/drive_commands.hpp"
#include "features/files/names.hpp"
#include "features/files/progress.hpp"
#include "manager/accounts.hpp"
#include "manager/accounts_view.hpp"
#include "manager/guest_access.hpp"
#include "model/rest/files.hpp"
#include "views/records.hpp"

namespace talvenor::features::files {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using state::CoreError;
using Kind = views::FileSharing::Kind;
using Ref = state::Result<model::DriveFile>;

// The mode as the account state says it now; the locks are released before it returns.
state::Result<views::FileSharing> sharing_mode(const manager::ClientCore& core,
                                               const common::Uuid& account) {
  // A managed guest is settled from the account record alone: it gets ServerUpload before the
  // runtime handle is looked up, so the team drive setting and the role play no part for it.
  auto record = core.find_active_account(account);
  if (!record) return std::unexpected(std::move(record).error());
  if (record->managed_guest) return views::FileSharing{Kind::ServerUpload};
  auto handle = core.lookup_account(account);
  if (!handle) return std::unexpected(std::move(handle).error());
  // This is a plain function and not a coroutine, so the shared lock cannot be held across a
  // suspension.
  std::shared_lock lock(handle->state->lock);
  const auto& s = handle->state->value;
  // Stays empty while the state holds no `me`; file_sharing_for then decides without a role.
  std::optional<model::Role> role;
  if (s.me) role = s.me->user.role;
  // Whether the Drive connection is ready is the registry's to say; asked as if it were.
  return manager::file_sharing_for(false, s.team_drive, true, role);
}

// Copies the bytes into the string a request body needs. The caller's buffer stays alive
// meanwhile, so a 64 MiB file takes about 128 MiB while it is sent.
std::string octets(std::span<const std::uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Reads the whole body up to `limit` and turns a read failure into a network error. It does not
// look at the status, which the callers test afterwards.
asio::awaitable<state::Result<std::string>> read_answer(net::HttpResponse& resp,
                                                        std::uint64_t limit) {
  auto body = co_await net::read_body_limited(resp, limit);
  if (!body) co_return std::unexpected(CoreError::network(net::fmt_account_error(body.error())));
  co_return std::move(*body);
}

// Posts the raw bytes to the channel's files endpoint in one request. Name and type travel in
// headers because the body is nothing but the file, and the DriveFile is parsed straight from the
// answer.
asio::awaitable<Ref> server_way(const manager::ClientCore& core, const common::Uuid& account,
                                const common::Uuid& channel, const std::string& name,
                                const std::string& mime, std::span<const std::uint8_t> data,
                                Progress& progress) {
  auto api = manager::account_rest_client(core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  net::HttpRequest req{http::verb::post,
                       engine::api_url(*api, fmt::format("/channels/{}/files",
                                                         common::to_string(channel)))};
  req.set_header("X-Talvenor-File-Name", file_name_header(name));
  // Goes into the header as it stands, which relies on upload having passed it through
  // mime_is_header_safe.
  req.set_header("X-Talvenor-File-Mime", mime);
  req.set_header("Content-Type", "application/octet-stream");
  req.set_header("Content-Length", std::to_string(data.size()));
  engine::apply_auth_headers(*api, req);
  req.body = octets(data);
  // Captures `progress` by reference: it lives in upload's frame, which is suspended on this
  // coroutine until the request is over.
  req.on_body_sent = [&progress](std::uint64_t n) { progress.advance(n); };
  req.timeout = kUploadTimeout;
  auto resp = co_await api->http_client->send(req);
  if (!resp) co_return std::unexpected(CoreError::network(resp.error().message));
  // Read before the status is tested, since error_from_response builds its error from the body as
  // well.
  auto body = co_await read_answer(*resp, engine::kGetJsonLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  if (resp->status() < 200 || resp->status() > 299)
    co_return std::unexpected(
        engine::error_from_response(static_cast<std::uint16_t>(resp->status()), *body));
  auto file = codec::parse_json_record<model::DriveFile>(*body);
  if (!file)
    co_return std::unexpected(
        CoreError::protocol("REST body: " + codec::fmt_decode_error(file.error())));
  co_return std::move(*file);
}

// Stores the file in two requests: the first asks the chat service for a ticket, the second puts
// the bytes at the URL that came with it. If the second fails, the ticket is dropped with this
// frame, and another attempt begins by asking for a new one.
asio::awaitable<Ref> ticket_way(const manager::ClientCore& core, const common::Uuid& account,
                                const common::Uuid& channel, const std::string& name,
                                const std::string& mime, std::span<const std::uint8_t> data,
                                Progress& progress) {
  auto api = manager::account_rest_client(core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  net::HttpRequest req{http::verb::post,
                       engine::api_url(*api, fmt::format("/channels/{}/files/ticket",
                                                         common::to_string(channel)))};
  req.set_header("Content-Type", "application/json");
  req.set_header("Accept", "application/json");
  // A new key for each call, so uploading the same file twice makes two separate ticket requests.
  req.set_header("Idempotency-Key", common::to_string(common::new_uuid_v7()));
  engine::apply_auth_headers(*api, req);
  std::string body;
  {
    // The writer fills `body` by reference; the inner scope ends its life before the string is
    // moved into the request.
    codec::JsonWriter w(body);
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("size");
    // The size announced here and the Content-Length of the PUT both come from data.size(), so the
    // ticket and the upload agree.
    w.uint(data.size());
    w.key("mime");
    w.string(mime);
    w.end_object();
  }
  req.body = std::move(body);
  auto resp = co_await api->http_client->send(req);
  if (!resp) co_return std::unexpected(CoreError::network(resp.error().message));
  auto answer = co_await read_answer(*resp, engine::kGetJsonLimit);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (resp->status() < 200 || resp->status() > 299)
    co_return std::unexpected(
        engine::error_from_response(static_cast<std::uint16_t>(resp->status()), *answer));
  auto ticket = codec::parse_json_record<model::rest::UploadTicket>(*answer);
  if (!ticket)
    co_return std::unexpected(
        CoreError::protocol("REST body: " + codec::fmt_decode_error(ticket.error())));

  // The URL comes out of an answer, so it is validated before the ticket or any byte of the file
  // is sent to it.
  auto url = net::validate_service_url(ticket->upload_url);
  if (!url) co_return std::unexpected(CoreError::invalid("upload URL is not https"));
  net::HttpRequest put{http::verb::put, url->url};
  // The PUT carries the ticket as its bearer token. The account's own auth headers are not
  // applied, so its credentials do not go to the upload URL.
  engine::bearer_auth(put, ticket->ticket);
  put.set_header("Content-Length", std::to_string(data.size()));
  put.set_header("Content-Type", "application/octet-stream");
  put.body = octets(data);
  put.on_body_sent = [&progress](std::uint64_t n) { progress.advance(n); };
  put.timeout = kUploadTimeout;
  auto stored = co_await api->http_client->send(put);
  if (!stored) co_return std::unexpected(CoreError::network(stored.error().message));
  // This answer is a small record, so it gets its own limit of 65536 bytes in place of the general
  // JSON one.
  auto stored_body = co_await net::read_body_limited(*stored, kTicketPutAnswerLimit);
  if (!stored_body) co_return std::unexpected(CoreError::from_account(std::move(stored_body).error()));
  // The body of a refusal is not parsed; the error carries the status alone, for example "Drive
  // refused the upload (413)".
  if (stored->status() < 200 || stored->status() > 299)
    co_return std::unexpected(CoreError::server(
        fmt::format("Drive refused the upload ({})", stored->status()), std::nullopt,
        protocol::ErrorCode::Unknown));
  auto uploaded = codec::parse_json_record<model::rest::DriveUploaded>(*stored_body);
  if (!uploaded) co_return std::unexpected(CoreError::protocol(codec::fmt_decode_error(uploaded.error())));
  // The reference is put together from both answers: the drive and the deletion time are known
  // from the ticket, the node, version, name, size and type from what the Drive service stored.
  model::DriveFile file;
  file.drive = ticket->drive;
  file.node_id = uploaded->node_id;
  file.version = uploaded->version_id;
  file.name = uploaded->name;
  file.size = uploaded->size;
  file.mime = uploaded->mime;
  file.received = true;
  file.delete_after = ticket->delete_after;
  co_return file;
}

// Uploads through the account's own linked drive. The target and the people's addresses are worked
// out first, so a failure there ends the call before any byte is sent.
asio::awaitable<Ref> provider_way(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                  common::Uuid channel, std::string name, std::string mime,
                                  std::span<const std::uint8_t> data) {
  auto kind = channels::find_channel(*core, account, channel);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  // The flag is true for a Dm or a Group and false for the other channel kinds.
  const integrations::UploadTarget target{
      channel, *kind == model::ChannelKind::Dm || *kind == model::ChannelKind::Group};
  auto addresses = co_await channel_people_addresses(core, account, channel);
  if (!addresses) co_return std::unexpected(std::move(addresses).error());
  auto linked = calls::integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  co_return co_await (*linked)->drive->upload_file(target, std::move(name), std::move(mime), data,
                                                   std::move(*addresses));
}

// Runs the checks, then the route for the current mode. Account and guest access come first, so a
// caller without access to the channel learns nothing about the mode and causes no request here.
asio::awaitable<Ref> upload(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                            common::Uuid channel, std::string name, std::string mime,
                            std::span<const std::uint8_t> data) {
  if (auto ok = manager::ensure_account_usable(*core, account); !ok)
    co_return std::unexpected(ok.error());
  if (auto ok = manager::ensure_guest_channel_access(*core, account, channel); !ok)
    co_return std::unexpected(ok.error());
  // The default has to be filled in before the check below, so an empty type from the page is
  // accepted.
  if (mime.empty()) mime = kDefaultMime;
  if (!mime_is_header_safe(mime)) co_return std::unexpected(CoreError::invalid("file type is not valid"));
  auto mode = sharing_mode(*core, account);
  if (!mode) co_return std::unexpected(std::move(mode).error());
  // Bytes put on the connection; the provider's way reports nothing.
  Progress progress(emit_to(core), account, channel, "upload", std::nullopt, data.size());
  // A starting value, as Ref has no empty state; the cases that break out of the switch overwrite
  // it.
  Ref file = std::unexpected(CoreError::invalid("file type is not valid"));
  switch (mode->kind) {
    case Kind::Unavailable:
      co_return std::unexpected(CoreError::server("File sharing is not ready", std::nullopt,
                                                  protocol::ErrorCode::TeamDriveRequired));
    case Kind::OwnDrive: {
      auto linked = calls::integrations_for_account(*core, account);
      if (!linked) co_return std::unexpected(std::move(linked).error());
      // With the drive ready, the provider's result is returned directly and the name and type can
      // be moved. Otherwise the file goes through the chat service, which still needs both
      // strings.
      if ((*linked)->drive_ready)
        co_return co_await provider_way(core, account, channel, std::move(name), std::move(mime),
                                        data);
      file = co_await server_way(*core, account, channel, name, mime, data, progress);
      break;
    }
    case Kind::ServerUpload:
      file = co_await server_way(*core, account, channel, name, mime, data, progress);
      break;
    case Kind::Ticket:
      file = co_await ticket_way(*core, account, channel, name, mime, data, progress);
      break;
  }
  // A failed upload is not reported as finished; the page learns of it from the error.
  if (file) progress.finish();
  co_return file;
}

}  // namespace

// The limit itself is allowed: 67108864 bytes pass and 67108865 are refused before the account is
// looked at. `data` is held by value here, which keeps the span given to upload valid across its
// suspensions.
asio::awaitable<IpcResult<std::string>> core_upload_data(std::shared_ptr<manager::ClientCore> core,
                                                         common::Uuid account,
                                                         common::Uuid channel, std::string name,
                                                         std::string mime,
                                                         std::vector<std::uint8_t> data) {
  if (data.size() > kUploadLimit)
    co_return std::unexpected(state::IpcError{"MESSAGE_TOO_LARGE", "file too large", std::nullopt});
  auto file = co_await upload(core, account, channel, std::move(name), std::move(mime), data);
  if (!file) co_return std::unexpected(state::to_ipc_error(file.error()));
  std::string out;
  codec::JsonWriter w(out);
  views::write_drive_card_fields(w, *file);
  co_return out;
}

}  // namespace talvenor::features::files
