#include "features/files/download.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/codec.hpp"
#include "codec/json_writer.hpp"
#include "common/oneshot.hpp"
#include "features/calls/calls.hpp"
#include "features/channels/details.hpp"
#include "features/files/blocking.hpp"
#include "features/files/names.hpp"
#include "manager/accounts.hpp"
#include "manager/guest_access.hpp"

namespace talvenor::features::files {

struct DriveSession {
  std::string token;
  friend bool operator==(const DriveSession&, const DriveSession&) = default;
};
BOOST_DESCRIBE_STRUCT(DriveSession, (), (token))

}  // namespace talvenor::features::files

template <>
struct talvenor::codec::RecordTraits<talvenor::features::files::DriveSession> {
  static constexpr auto spec = codec::record_spec("Session");
};

namespace talvenor::features::files {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using state::CoreError;
using Outcome = state::Result<void>;

CoreError status_error(unsigned status) { return CoreError::network(fmt::format("HTTP {}", status)); }

// The status check of every answer that is used: 400 to 599 fail.
bool failed_status(unsigned status) { return status >= 400 && status <= 599; }

asio::awaitable<std::expected<TempFile, std::string>> create_job(std::filesystem::path dir) {
  co_return TempFile::create(dir);
}
// What the download holds before it writes, twice: one batch fills while the other is written. A
// batch is large enough that the hand-offs to the blocking worker stay rare (each wakes it) and
// small enough that the worker still finds much of it in the cache.
constexpr std::size_t kWriteBatch = 1 << 20;
constexpr std::string_view kWorkerFailed = "background task failed";

// The writes of a download run one batch behind its reads: a full batch goes to a blocking worker
// while the next one fills, and the reading task waits for the disk only when that one is full
// too. The worker answers through a one-shot channel that is normally answered already when the
// task asks, so a batch costs one wake-up of the worker and none of the task.
class WriteBehind {
 public:
  using Written = std::expected<void, std::string>;
  explicit WriteBehind(TempFile& tmp) : tmp_(tmp) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // A task torn down while it reads with a batch in flight (the core stopping) waits here for that
  // write: the worker uses the batch and the file. (While the task waits for the write itself,
  // the one-shot channel holds the task.)
  ~WriteBehind() {
    if (in_flight_) (void)in_flight_->receive_blocking();
  }

  // Hands `bytes` to the worker once the batch before is written; they must stay as they are
  // until the next call or `wait`. The failure is that of the batch before.
  asio::awaitable<Written> write(std::string_view bytes) {
    if (auto before = co_await wait(); !before) co_return before;
    auto [done, answer] = common::make_oneshot<Written>();
    asio::post(blocking_pool(), [tmp = &tmp_, bytes, done = std::move(done)]() mutable {
      done.send(tmp->write_all(bytes));
    });
    in_flight_.emplace(std::move(answer));
    co_return Written{};
  }

  // The outcome of the batch in flight, if any; afterwards no worker holds one.
  asio::awaitable<Written> wait() {
    if (!in_flight_) co_return Written{};
    auto answer = std::move(*in_flight_);
    in_flight_.reset();
    auto got = answer.try_receive();
    if (!got) got = co_await answer.async_receive(asio::use_awaitable);
    // A worker that went away without writing: the pool is gone.
    if (!*got) co_return std::unexpected(std::string(kWorkerFailed));
    co_return std::move(**got);
  }

 private:
  TempFile& tmp_;
  std::optional<common::OneshotReceiver<Written>> in_flight_;
};

asio::awaitable<std::expected<void, std::string>> sync_job(TempFile* tmp) {
  co_return tmp->sync();
}
asio::awaitable<std::expected<void, std::string>> commit_job(TempFile* tmp,
                                                             std::filesystem::path target) {
  co_return tmp->commit(target);
}
asio::awaitable<void> discard_job(TempFile* tmp) {
  tmp->discard();
  co_return;
}

template <class Job>
auto on_blocking(Job job) {
  return asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
}

std::string exchange_body(const net::ServiceUrl& issuer) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("client");
  w.string(kDriveClient);
  w.key("device_name");
  w.string(kDriveDeviceName);
  w.key("issuer");
  w.string(issuer.url);
  w.key("platform");
  w.string("linux");
  w.end_object();
  return out;
}

asio::awaitable<state::Result<net::HttpResponse>> send_checked(net::HttpClient& client,
                                                               const net::HttpRequest& req) {
  auto resp = co_await client.send(req);
  if (!resp) co_return std::unexpected(CoreError::network(resp.error().message));
  if (failed_status(resp->status())) co_return std::unexpected(status_error(resp->status()));
  co_return std::move(*resp);
}

asio::awaitable<Outcome> from_drive(std::shared_ptr<manager::ClientCore> core,
                                    const state::AccountRecord& record,
                                    const model::DriveFile& file, TempFile& tmp,
                                    Progress& progress) {
  if (!record.environment.drive) co_return std::unexpected(CoreError::invalid("Drive is not configured"));
  auto base = check_drive_link(*record.environment.drive, file.drive);
  if (!base) co_return std::unexpected(std::move(base).error());
  auto access = co_await calls::linked_access_token(*core, record.id);
  if (!access) co_return std::unexpected(std::move(access).error());
  co_return co_await fetch_from_drive(*core->http_client(), std::move(*base),
                                      record.environment.issuer, std::move(*access), file, tmp,
                                      progress);
}

asio::awaitable<Outcome> from_service(const engine::ApiClient& api, const model::DriveFile& file,
                                      TempFile& tmp, Progress& progress) {
  auto resp = co_await fetch_file_version(api, file.node_id, file.version);
  if (!resp) co_return std::unexpected(std::move(resp).error());
  co_return co_await write_download(*resp, file, tmp, progress);
}

asio::awaitable<Outcome> fetch_into(std::shared_ptr<manager::ClientCore> core,
                                    common::Uuid account, common::Uuid channel,
                                    const model::DriveFile& file, TempFile& tmp) {
  auto details = channels::resolve_channel(*core, account, channel);
  if (!details) co_return std::unexpected(std::move(details).error());
  Progress progress(emit_to(core), account, channel, "download", file.node_id, file.size);
  if (details->guest_project) {
    auto api = manager::account_rest_client(*core, account);
    if (!api) co_return std::unexpected(std::move(api).error());
    co_return co_await from_service(*api, file, tmp, progress);
  }
  if (file.delete_after && *file.delete_after <= core->now())
    co_return std::unexpected(CoreError::invalid("file has expired"));
  auto record = core->find_active_account(account);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->managed_guest) {
    if (auto ok = manager::ensure_account_usable(*core, account); !ok) co_return ok;
    auto api = manager::account_rest_client(*core, account);
    if (!api) co_return std::unexpected(std::move(api).error());
    co_return co_await from_service(*api, file, tmp, progress);
  }
  co_return co_await from_drive(core, *record, file, tmp, progress);
}

// The body with its size rules, batch by batch into the two halves of `buffers` (kWriteBatch
// each) and on to the writer; the last batch is handed over, not waited for.
asio::awaitable<Outcome> read_body(net::HttpResponse& response, const model::DriveFile& file,
                                   Progress& progress, WriteBehind& writer, char* buffers) {
  char* batch = buffers;
  std::size_t filled = 0;
  std::uint64_t total = 0;
  for (;;) {
    auto got = co_await response.read_into(std::span(batch + filled, kWriteBatch - filled));
    if (!got) co_return std::unexpected(CoreError::network(got.error().message));
    if (*got == 0) break;
    total = *got > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + *got;
    if (total > file.size)
      co_return std::unexpected(CoreError::protocol("Drive file is larger than expected"));
    filled += *got;
    if (filled == kWriteBatch) {
      if (auto w = co_await writer.write(std::string_view(batch, filled)); !w)
        co_return std::unexpected(CoreError::store(w.error()));
      batch = batch == buffers ? buffers + kWriteBatch : buffers;
      filled = 0;
    }
    progress.advance(*got);
  }
  if (total != file.size)
    co_return std::unexpected(CoreError::protocol("Drive download is incomplete"));
  if (filled > 0) {
    if (auto w = co_await writer.write(std::string_view(batch, filled)); !w)
      co_return std::unexpected(CoreError::store(w.error()));
  }
  co_return Outcome{};
}

}  // namespace

state::Result<std::string> check_drive_link(const net::ServiceUrl& account_drive,
                                            std::string_view file_drive) {
  auto file_url = net::validate_service_url(file_drive);
  if (!file_url) return std::unexpected(CoreError::from_account(std::move(file_url).error()));
  auto base = drive_api_url(account_drive.url);
  if (base != drive_api_url(file_url->url))
    return std::unexpected(CoreError::invalid("file is on a different Drive; open it in Drive"));
  return base;
}

asio::awaitable<Outcome> fetch_from_drive(net::HttpClient& http, std::string base,
                                          net::ServiceUrl issuer, std::string access_token,
                                          const model::DriveFile& file, TempFile& tmp,
                                          Progress& progress) {
  net::HttpRequest exchange{http::verb::post, base + "/auth/exchange"};
  engine::bearer_auth(exchange, access_token);
  exchange.set_header("Content-Type", "application/json");
  exchange.body = exchange_body(issuer);
  auto answer = co_await send_checked(http, exchange);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto body = co_await net::read_body_limited(*answer, kSessionLimit);
  if (!body) co_return std::unexpected(CoreError::from_account(std::move(body).error()));
  auto session = codec::parse_json_record<DriveSession>(*body);
  if (!session) co_return std::unexpected(CoreError::protocol("invalid Drive session"));

  net::HttpRequest content{
      http::verb::get,
      fmt::format("{}/nodes/{}/content?version_id={}&download=1", base,
                  common::to_string(file.node_id), common::to_string(file.version))};
  engine::bearer_auth(content, session->token);
  content.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kContentTimeout);
  Outcome outcome;
  if (auto resp = co_await send_checked(http, content); !resp) {
    outcome = std::unexpected(std::move(resp).error());
  } else {
    outcome = co_await write_download(*resp, file, tmp, progress);
  }

  // Whatever the content gave, the session ends; its answer does not matter.
  net::HttpRequest end{http::verb::delete_, base + "/auth/device"};
  engine::bearer_auth(end, session->token);
  if (auto ended = co_await http.send(end); ended) {
    (void)co_await net::read_body_limited(*ended, kSessionLimit);
  }
  co_return outcome;
}

asio::awaitable<Outcome> write_download(net::HttpResponse& response, const model::DriveFile& file,
                                        TempFile& tmp, Progress& progress) {
  if (response.status() != 200)
    co_return std::unexpected(CoreError::protocol("Drive did not return a complete file"));
  if (auto announced = response.content_length(); announced && *announced != file.size)
    co_return std::unexpected(CoreError::protocol("Drive file size changed"));
  auto buffers = std::make_unique_for_overwrite<char[]>(2 * kWriteBatch);
  WriteBehind writer(tmp);  // after the buffers: its end may wait for a write from them
  auto read = co_await read_body(response, file, progress, writer, buffers.get());
  auto written = co_await writer.wait();
  // In the order of the steps a batch is written before the next one is read: a failed write
  // comes before whatever the reads met after it.
  if (!written) co_return std::unexpected(CoreError::store(written.error()));
  if (!read) co_return read;
  if (auto s = co_await on_blocking(sync_job(&tmp)); !s)
    co_return std::unexpected(CoreError::store(s.error()));
  progress.finish();
  co_return Outcome{};
}

asio::awaitable<state::Result<net::HttpResponse>> fetch_file_version(
    const engine::ApiClient& api, const common::Uuid& node, const common::Uuid& version) {
  net::HttpRequest req{
      http::verb::get,
      engine::api_url(api, fmt::format("/files/{}/versions/{}", common::to_string(node),
                                       common::to_string(version)))};
  engine::apply_auth_headers(api, req);
  // The whole file comes in this answer, as from the Drive.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kContentTimeout);
  co_return co_await send_checked(*api.http_client, req);
}

asio::awaitable<IpcResult<bool>> core_download_file(std::shared_ptr<manager::ClientCore> core,
                                                    std::shared_ptr<SaveDialog> dialog,
                                                    common::Uuid account, common::Uuid channel,
                                                    model::DriveFile file) {
  // Named first: GCC 12 frees a braced temporary argument of a coroutine call twice.
  SaveRequest request{suggested_file_name(file.name), std::nullopt};
  auto choice = co_await dialog->choose(std::move(request));
  if (!choice) co_return std::unexpected(internal_error(std::move(choice).error()));
  if (!*choice) co_return false;
  const std::filesystem::path target(**choice);
  auto dir = parent_directory(target);
  if (!dir) co_return std::unexpected(internal_error(std::move(dir).error()));
  auto tmp = co_await on_blocking(create_job(*dir));
  if (!tmp) co_return std::unexpected(internal_error(std::move(tmp).error()));

  auto outcome = co_await fetch_into(core, account, channel, file, *tmp);
  if (!outcome) {
    co_await on_blocking(discard_job(&*tmp));
    co_return std::unexpected(state::to_ipc_error(outcome.error()));
  }
  if (auto done = co_await on_blocking(commit_job(&*tmp, target)); !done)
    co_return std::unexpected(internal_error(std::move(done).error()));
  co_return true;
}

}  // namespace talvenor::features::files
