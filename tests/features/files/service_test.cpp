// Uploads, downloads, the Drive picker's commands and the export, through the IPC dispatcher and
// the real core, against the reference service and the Drive service under it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "codec/json_value.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "features/files/download.hpp"
#include "features/files/upload.hpp"
#include "files_world.hpp"
#include "support/provider_peer.hpp"

namespace talvenor::features::files::testing {
namespace {

// `rest` goes in just before the closing brace, so it is either empty or starts with a comma, as
// in `,"file":{...}`. Nothing is escaped here: each piece must already be valid JSON text.
std::string args2(const common::Uuid& a, std::string_view channel, std::string_view rest = {}) {
  return fmt::format(R"({{"accountId":"{}","channelId":"{}"{}}})", common::to_string(a), channel,
                     rest);
}

// Writes the bytes as a JSON array of numbers, so "hi" becomes [104,105]. The loop variable is
// unsigned, which keeps bytes above 127 at 128 to 255 instead of negative. The last comma is
// dropped, and empty input gives [].
std::string bytes_json(std::string_view bytes) {
  std::string out = "[";
  for (unsigned char c : bytes) out += std::to_string(c) + ",";
  if (out.size() > 1) out.pop_back();
  return out + "]";
}

// `name` and `mime` are pasted between quotes as they stand, so a caller can pass JSON escapes
// such as a backslash and an r and have the parser turn them into control characters.
std::string upload_args(const Client& c, std::string_view channel, std::string_view name,
                        std::string_view mime, std::string_view bytes) {
  return args2(c.account, channel,
               fmt::format(R"(,"name":"{}","mime":"{}","data":{})", name, mime, bytes_json(bytes)));
}

// Gives nullptr when the request did not carry the header, which some tests check for. Where a
// header might be missing, assert on the pointer before reading its value.
const JsonValue* header(const JsonValue& entry, std::string_view name) {
  return entry.find("headers")->find(name);
}

// The names of `wanted` in the order the request carried them.
std::string among(const JsonValue& entry, std::initializer_list<std::string_view> wanted) {
  // Names that the request did not carry are left out, so one comparison with the full list checks
  // both that the headers are there and how they are ordered.
  std::string out;
  for (const auto& h : entry.find("header_order")->as_array())
    if (std::find(wanted.begin(), wanted.end(), h.as_string()) != wanted.end())
      out += (out.empty() ? "" : " ") + h.as_string();
  return out;
}

// The client's upload mode follows its profile, which arrives after the connection.
void until_uploads_by_ticket(Client& c) {
  // The sleeps add up to at most 200 times 50 ms, ten seconds. Running out of time is not reported
  // here; the caller goes on and its own expectations fail.
  for (int i = 0; i < 200; ++i) {
    auto view = c.core_->build_accounts_view();
    // The view can still have no account early on, so this is tested before index 0 is read.
    if (!view.accounts.empty() &&
        view.accounts[0].file_sharing.kind == views::FileSharing::Kind::Ticket)
      return;
    std::this_thread::sleep_for(50ms);
  }
}

// All tests share one client for Alice and one World, so what a test stores, scripts or sets can
// be seen by the next. Each test therefore takes a mark first and looks only at requests after it,
// and sets the save path itself before a command that needs one.
class FilesService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(World::get().ok());
    general_ = World::get().channel_named("general");
    partners_ = World::get().channel_named("partners");
    // Alice first sees the company without a team Drive.
    auto no_drive = std::make_unique<Client>("alice", World::get().alice, World::kAliceIdentity, 1);
    // The refusal can only be had while the company has no team Drive, so it is recorded here,
    // before the setting changes, and checked later in the first test.
    Answer refused = no_drive->invoke("core_upload_data", upload_args(*no_drive, general_, "a", "", "x"));
    refused_ = refused.json;
    // The first client is gone before the setting changes and the second one connects, so `alice_`
    // meets the company with the Drive already allowed.
    no_drive.reset();
    World::get().settings(R"({"limits":{"team_drive":true}})");
    alice_ = new Client("alice", World::get().alice, World::kAliceIdentity, 2);
  }
  static void TearDownTestSuite() {
    delete alice_;
    alice_ = nullptr;
  }
  // Runs even when an assertion ends a test early, so a broken Drive answer set by one test cannot
  // spoil the next. Only these two settings are put back; a test that changes another one must
  // restore it itself.
  void TearDown() override { World::get().settings(R"({"drive":null,"driveUrl":null})"); }

  // A file Alice stored in general, as its FileRef JSON.
  static JsonValue stored(std::string_view bytes) {
    // The MIME type is left empty on purpose for the tests that look at the default. A failed
    // upload is reported but does not stop the caller, which then goes on with an empty JSON
    // value.
    Answer a = alice_->invoke("core_upload_data", upload_args(*alice_, general_, "f.bin", "", bytes));
    EXPECT_TRUE(a.ok) << a.json;
    return codec::parse_json_value(a.json).value_or(JsonValue{});
  }
  static std::string file_json(const JsonValue& ref) {
    std::string out;
    codec::write_json_value_tree(ref, out);
    return out;
  }
  // The default channel is read at each call, not when the class is defined, so it is the id that
  // the suite's setup found.
  Answer download(const JsonValue& ref, const std::filesystem::path& to,
                  std::string_view channel = general_) {
    // The shell answers the save dialog with this path. An optional without a string stands for a
    // cancelled dialog, which makes the commands answer false.
    alice_->shell.chosen = std::optional<std::string>(to.string());
    return alice_->invoke("core_download_file",
                          args2(alice_->account, channel, R"(,"file":)" + file_json(ref)));
  }
  // Counts the directory entries whose names start with .tmp, each comparison adding 0 or 1. Zero
  // after a failure means that the temporary file was cleaned up.
  static std::size_t leftovers(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().starts_with(".tmp");
    return n;
  }

  // Static because the suite's setup and teardown run without a test object, and each test gets a
  // new object of this class.
  static inline Client* alice_ = nullptr;
  static inline std::string general_, partners_, refused_;
};

TEST_F(FilesService, UploadToTheServiceWithTheNameHeader) {
  EXPECT_NE(refused_.find(R"("code":"TEAM_DRIVE_REQUIRED")"), std::string::npos) << refused_;
  EXPECT_NE(refused_.find("File sharing is not ready"), std::string::npos) << refused_;

  // Taken before the upload, so exactly one POST may follow it; uploads of earlier tests are not
  // counted.
  const auto mark = World::get().mark();
  const JsonValue ref = stored("abc");
  EXPECT_EQ(ref.find("drive")->as_string(), World::get().svc.base_url() + "/drive");
  EXPECT_EQ(ref.find("size")->as_u64(), 3u);
  // `stored` sends an empty MIME type. The default shows up in the returned reference as well as
  // in the request header below.
  EXPECT_EQ(ref.find("mime")->as_string(), "application/octet-stream");
  auto posts = World::get().requests_since(mark, "POST", "/files");
  ASSERT_EQ(posts.size(), 1u);
  // The name f.bin does not travel as plain text: the header holds an encoded form of it.
  EXPECT_EQ(header(posts[0], "x-talvenor-file-name")->as_string(), "Zi5iaW4");
  EXPECT_EQ(header(posts[0], "x-talvenor-file-mime")->as_string(), "application/octet-stream");
  EXPECT_EQ(header(posts[0], "content-length")->as_string(), "3");
  EXPECT_EQ(among(posts[0], {"x-talvenor-file-name", "x-talvenor-file-mime", "content-type",
                             "content-length", "authorization"}),
            "x-talvenor-file-name x-talvenor-file-mime content-type content-length authorization");
}

TEST_F(FilesService, UploadRefusalsBeforeAnyRequest) {
  const auto mark = World::get().mark();
  // The doubled backslashes reach the JSON text as escapes, and the parser turns them into a real
  // carriage return and line feed. The type is sent as a header value, where a line break would
  // begin a new header, so it must be refused before a request is built.
  Answer bad_mime = alice_->invoke("core_upload_data",
                                   upload_args(*alice_, general_, "a", "text/plain\\r\\nX: 1", "x"));
  EXPECT_EQ(bad_mime.json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: file type is not valid"})");
  // 256 is one above the largest byte, -1 is below the smallest and 1.5 is not a whole number. The
  // 1 before each is valid, so the whole array has to be checked, not just its start.
  for (std::string_view element : {"256", "-1", "1.5"}) {
    Answer a = alice_->invoke(
        "core_upload_data",
        args2(alice_->account, general_, fmt::format(R"(,"name":"a","mime":"","data":[1,{}])", element)));
    EXPECT_FALSE(a.ok);
    // Arguments that do not parse are answered with a plain JSON string, hence the quote at the
    // start, and not with the object of code and message that a refused but well-formed call gets.
    EXPECT_TRUE(a.json.starts_with(R"("invalid args `args` for command `core_upload_data`)")) << a.json;
  }
  EXPECT_TRUE(World::get().requests_since(mark, "POST", "/files").empty());
}

// The size is checked first, before the account is looked up.
TEST_F(FilesService, UploadSizeLimit) {
  common::Uuid unknown;
  unknown.bytes[0] = 0x99;
  // Exactly 64 MiB, then one byte more. A size within the limit gets as far as the account lookup
  // and fails there with NOT_FOUND; above the limit the size error comes first, although the
  // account is just as unknown.
  for (std::uint64_t size : {std::uint64_t{67108864}, std::uint64_t{67108865}}) {
    boost::asio::io_context io;
    std::vector<std::uint8_t> data(size);
    std::string name = "big", mime;
    // The coroutine is called directly, past the dispatcher, so the data need not be spelled out
    // as a JSON array of 64 million numbers.
    auto done = boost::asio::co_spawn(
        io, core_upload_data(alice_->core_, unknown, unknown, std::move(name), std::move(mime),
                             std::move(data)),
        boost::asio::use_future);
    // Runs the coroutine to its end on this thread. It has to come before get(), which would
    // otherwise wait for a result that nothing is producing.
    io.run();
    auto got = done.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, size > kUploadLimit ? "MESSAGE_TOO_LARGE" : "NOT_FOUND") << size;
    if (size > kUploadLimit) {
      EXPECT_EQ(got.error().message, "file too large");
    }
  }
}

TEST_F(FilesService, GinaUploadsByTicket) {
  Client gina("gina", World::get().gina, World::kGinaIdentity, 3);
  // Without this wait the upload could start while the client does not yet know its mode, and no
  // ticket request would be made.
  until_uploads_by_ticket(gina);
  const auto mark = World::get().mark();
  Answer first = gina.invoke("core_upload_data", upload_args(gina, partners_, "g.txt", "text/plain", "hi"));
  // Same name but no bytes and no MIME type: an empty file is a valid upload and takes the same
  // two steps, ticket then PUT.
  Answer second = gina.invoke("core_upload_data", upload_args(gina, partners_, "g.txt", "", ""));
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(second.ok) << second.json;
  auto ref = codec::parse_json_value(first.json);
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->find("received")->as_bool());
  EXPECT_EQ(ref->find("thumb"), nullptr);
  EXPECT_EQ(ref->find("mime")->as_string(), "text/plain");
  auto tickets = World::get().requests_since(mark, "POST", "/files/ticket");
  ASSERT_EQ(tickets.size(), 2u);
  // Two uploads are two operations even when the name is the same. With a shared key the second
  // could be taken for a repeat of the first.
  EXPECT_NE(header(tickets[0], "idempotency-key")->as_string(),
            header(tickets[1], "idempotency-key")->as_string());
  auto puts = World::get().requests_since(mark, "PUT", "/drive/upload/");
  ASSERT_EQ(puts.size(), 2u);
  // The whole log entry is kept as text for the failure message, since a missing header would
  // otherwise leave nothing to go by.
  std::string put_entry;
  codec::write_json_value_tree(puts[0], put_entry);
  ASSERT_NE(header(puts[0], "authorization"), nullptr) << put_entry;
  // The log shows "(set)" in place of the token, so this proves that a bearer token was sent, not
  // which one.
  EXPECT_EQ(header(puts[0], "authorization")->as_string(), "Bearer (set)");
  EXPECT_EQ(header(puts[0], "x-talvenor-guest-support"), nullptr);
  EXPECT_EQ(among(puts[0], {"authorization", "content-length", "content-type"}),
            "authorization content-length content-type");
  EXPECT_EQ(header(puts[0], "content-length")->as_string(), "2");
  // An empty body still states its length as 0 instead of leaving the header out.
  EXPECT_EQ(header(puts[1], "content-length")->as_string(), "0");

  // A ticket for a plain-http host is never used; a refused ticket is not retried.
  World::get().svc.admin("POST", "/script", fmt::format(
      R"({{"route":"POST /api/v1/channels/{}/files/ticket","body":{{"drive":"d","upload_url":"http://drive.example.test/u","ticket":"t","expires_at":"2030-01-01T00:00:00Z"}}}})",
      partners_));
  Answer plain = gina.invoke("core_upload_data", upload_args(gina, partners_, "g", "", "x"));
  EXPECT_EQ(plain.json, R"({"code":"VALIDATION_ERROR","message":"invalid: upload URL is not https"})");
  World::get().svc.admin("POST", "/script", fmt::format(
      R"({{"route":"POST /api/v1/channels/{}/files/ticket","retry_after_ms":10}})", partners_));
  const auto before_429 = World::get().mark();
  // The answer allows a retry after only 10 ms, yet the command reports the limit at once; the
  // count below shows that just one ticket was asked for.
  Answer limited = gina.invoke("core_upload_data", upload_args(gina, partners_, "g", "", "x"));
  EXPECT_NE(limited.json.find("RATE_LIMITED"), std::string::npos) << limited.json;
  EXPECT_EQ(World::get().requests_since(before_429, "POST", "/files/ticket").size(), 1u);
}

// The Drive way below the command (the command's own access token needs a full sign-in at an
// OpenID provider): the identity token Alice's Drive knows, the Drive base of the service.
state::Result<void> from_drive(const JsonValue& ref, TempFile& tmp,
                               std::vector<views::event::TransferProgress>* seen = nullptr,
                               std::optional<std::uint64_t> size = std::nullopt) {
  // The ids are parsed without a check, so `ref` must be a complete reference from a successful
  // upload.
  model::DriveFile file;
  file.drive = ref.find("drive")->as_string();
  file.node_id = *common::parse_uuid(ref.find("nodeId")->as_string());
  file.version = *common::parse_uuid(ref.find("version")->as_string());
  file.name = ref.find("name")->as_string();
  // A caller passes `size` when the Drive is set to generate a body longer than the stored file,
  // so that the expected length matches what will arrive.
  file.size = size.value_or(ref.find("size")->as_u64());
  file.mime = ref.find("mime")->as_string();
  const std::string base = World::get().svc.base_url();
  boost::asio::io_context io;
  auto http = net::build_http_client(net::default_http_options());
  EXPECT_TRUE(http);
  // Stays empty when the caller does not collect events, so the download has to work with no
  // listener at all.
  ProgressSink sink;
  if (seen)
    sink = [seen](views::CoreEvent e) {
      // Throws if the event is of another kind, so the download may report nothing but transfer
      // progress through this sink.
      seen->push_back(std::get<views::event::TransferProgress>(e.value));
    };
  Progress progress(sink, common::Uuid{}, common::Uuid{}, "download", file.node_id, file.size);
  auto done = boost::asio::co_spawn(
      io,
      fetch_from_drive(**http, base + "/drive/api/v1", *net::validate_service_url(base),
                       std::string(World::kAliceIdentity), file, tmp, progress),
      boost::asio::use_future);
  // The coroutine refers to the client, the temporary file and the progress object. Running it to
  // its end here guarantees that they outlive it.
  io.run();
  return done.get();
}

TEST_F(FilesService, DownloadFromTheDrive) {
  const JsonValue ref = stored("hello, drive");
  const auto target = alice_->dir / "saved.txt";
  const auto mark = World::get().mark();
  auto tmp = TempFile::create(alice_->dir);
  ASSERT_TRUE(tmp);
  std::vector<views::event::TransferProgress> quick;
  auto got = from_drive(ref, *tmp, &quick);
  ASSERT_TRUE(got) << state::fmt_core_error(got.error());
  // Twelve bytes arrive too quickly for a progress report, so a short download sends no events at
  // all.
  EXPECT_TRUE(quick.empty());
  ASSERT_TRUE(tmp->commit(target));
  EXPECT_EQ(read_file(target), "hello, drive");
  // Readable and writable by the owner only, whatever the usual mode for new files would be.
  EXPECT_EQ(file_mode(target), 0600u);
  std::vector<std::string> seen;
  for (const auto& e : World::get().requests_since(mark))
    if (e.find("path")->as_string().starts_with("/drive/"))
      seen.push_back(e.find("method")->as_string() + " " + e.find("path")->as_string() +
                     e.find("query")->as_string());
  // The count is exact: one session is opened, one content request made and the session ended. An
  // extra request or a missing DELETE fails here.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "POST /drive/api/v1/auth/exchange");
  EXPECT_EQ(seen[1], fmt::format("GET /drive/api/v1/nodes/{}/content?version_id={}&download=1",
                                 ref.find("nodeId")->as_string(), ref.find("version")->as_string()));
  EXPECT_EQ(seen[2], "DELETE /drive/api/v1/auth/device");
  auto exchange = World::get().requests_since(mark, "POST", "/auth/exchange");
  // The body is compared as text, so the order of its keys counts too. The issuer is the service's
  // own address, because the identity token used here is one it knows.
  EXPECT_EQ(exchange.at(0).find("body")->as_string(),
            fmt::format(R"({{"client":"morquel-talvenor","device_name":"Talvenor file download",)"
                        R"("issuer":"{}","platform":"linux"}})",
                        World::get().svc.base_url()));
  EXPECT_EQ(exchange.at(0).find("status")->as_u64(), 200u);
}

// Every byte value reaches the service as sent: the Drive hands back exactly what was stored.
TEST_F(FilesService, UploadedBytesArriveWhole) {
  std::string bytes;
  // Three rounds of 256 make 768 bytes, among them zero, line breaks and values above 127, which a
  // text conversion on the way would damage.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  const auto mark = World::get().mark();
  const JsonValue ref = stored(bytes);
  EXPECT_EQ(ref.find("size")->as_u64(), bytes.size());
  auto posts = World::get().requests_since(mark, "POST", "/files");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(header(posts[0], "content-length")->as_string(), std::to_string(bytes.size()));
  EXPECT_EQ(posts[0].find("status")->as_u64(), 200u);
  auto tmp = TempFile::create(alice_->dir);
  ASSERT_TRUE(tmp);
  auto got = from_drive(ref, *tmp);
  ASSERT_TRUE(got) << state::fmt_core_error(got.error());
  const auto target = alice_->dir / "whole.bin";
  ASSERT_TRUE(tmp->commit(target));
  EXPECT_EQ(read_file(target), bytes);
}

// Each broken answer fails with its text; the DELETE follows a failed content request, nothing
// follows a failed exchange.
TEST_F(FilesService, DownloadSizeAndStatusChecks) {
  const JsonValue ref = stored("twelve bytes");
  struct Case {
    std::string drive;
    std::string message;
  };
  // The reference says 12 bytes. A stated length that differs is refused outright. A chunked body
  // states none, so its bytes must be counted: 13 is too many, and 10 at the end is too few.
  // Status 206 is a success code, but it means part of a file and is refused as well.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"length_off":-2})", "protocol: Drive file size changed"},
           {R"({"chunked":true,"more":1})", "protocol: Drive file is larger than expected"},
           {R"({"chunked":true,"fewer":2})", "protocol: Drive download is incomplete"},
           {R"({"status":206})", "protocol: Drive did not return a complete file"},
           {R"({"status":404})", "network: HTTP 404"},
       }) {
    World::get().settings(R"({"drive":)" + c.drive + "}");
    const auto mark = World::get().mark();
    auto tmp = TempFile::create(alice_->dir);
    ASSERT_TRUE(tmp);
    auto got = from_drive(ref, *tmp);
    ASSERT_FALSE(got) << c.drive;
    EXPECT_EQ(state::fmt_core_error(got.error()), c.message) << c.drive;
    // The exchange had succeeded in each of these cases, so a session exists and must be ended
    // although the download failed.
    EXPECT_EQ(World::get().requests_since(mark, "DELETE", "/auth/device").size(), 1u) << c.drive;
  }
  World::get().settings(R"({"drive":null})");
  JsonValue stranger = ref;
  auto tmp = TempFile::create(alice_->dir);
  ASSERT_TRUE(tmp);
  const auto mark = World::get().mark();
  boost::asio::io_context io;
  auto http = net::build_http_client(net::default_http_options());
  Progress progress({}, common::Uuid{}, common::Uuid{}, "download", std::nullopt, 0);
  auto done = boost::asio::co_spawn(
      io,
      fetch_from_drive(**http, World::get().svc.base_url() + "/drive/api/v1",
                       *net::validate_service_url(World::get().svc.base_url()), "unknown-token",
                       model::DriveFile{}, *tmp, progress),
      boost::asio::use_future);
  io.run();
  auto refused = done.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(state::fmt_core_error(refused.error()), "network: HTTP 401");
  auto after = World::get().requests_since(mark);
  // The refused exchange is the only request: without a session there is no content to ask for and
  // nothing to delete.
  EXPECT_EQ(after.size(), 1u);
}

// Points the temporary file's descriptor at /dev/full: every write to it then fails.
void fill_up(const TempFile& tmp) {
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Finds the descriptor by the path that its link points to, so the temporary file must still
    // have its name. A link that cannot be read gives an empty path and is skipped.
    if (std::filesystem::read_symlink(e.path(), ec) != tmp.path()) continue;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // dup2 puts /dev/full behind the same descriptor number, so the TempFile goes on using its own
    // descriptor without noticing the change.
    ASSERT_GE(::dup2(full, std::stoi(e.path().filename().string())), 0);
    ::close(full);
    ++found;
  }
  // With no match the writes would succeed and the test would prove nothing. A failed assertion
  // here returns from this helper only, not from the test that called it.
  ASSERT_EQ(found, 1);
}

// A write that fails ends the download with the file system's text and the session still ends,
// whether it is the body's only batch or the first of many that keep arriving.
TEST_F(FilesService, DownloadWriteFailure) {
  const JsonValue ref = stored("twelve bytes");
  using Size = std::optional<std::uint64_t>;
  // The empty size keeps the stored 12 bytes, which fit in one write. With 6000000 the Drive
  // generates the body, and the failure comes while more data is still on its way.
  for (const Size size : {Size(), Size(6000000)}) {
    if (size) World::get().settings(fmt::format(R"({{"drive":{{"generate":{}}}}})", *size));
    auto tmp = TempFile::create(alice_->dir);
    ASSERT_TRUE(tmp);
    fill_up(*tmp);
    const auto mark = World::get().mark();
    auto got = from_drive(ref, *tmp, nullptr, size);
    ASSERT_FALSE(got) << size.value_or(12);
    // The system's text for a full device, which is what every write to /dev/full reports.
    EXPECT_EQ(state::fmt_core_error(got.error()), "store: No space left on device");
    EXPECT_EQ(World::get().requests_since(mark, "DELETE", "/auth/device").size(), 1u);
  }
}

// A long download reports how far it is, rising, with the size as total, and ends at the size.
TEST_F(FilesService, DownloadProgress) {
  const JsonValue ref = stored("x");
  constexpr std::uint64_t kSize = 8000000;
  // Spreading the body over about three seconds leaves time for several progress events; sent at
  // once it might give too few for the checks below.
  World::get().settings(fmt::format(R"({{"drive":{{"generate":{},"drip_ms":3000}}}})", kSize));
  auto tmp = TempFile::create(alice_->dir);
  ASSERT_TRUE(tmp);
  std::vector<views::event::TransferProgress> seen;
  auto got = from_drive(ref, *tmp, &seen, kSize);
  ASSERT_TRUE(got) << state::fmt_core_error(got.error());
  ASSERT_GE(seen.size(), 3u);
  // Strictly rising, so the same position is not reported twice, not even at the end.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].done, seen[i - 1].done);
  EXPECT_EQ(seen.front().total, kSize);
  EXPECT_EQ(seen.back().done, kSize);
  EXPECT_EQ(seen.front().kind, "download");
  // The pieces arrive in bursts and waits; each lands where it belongs. The service fills each of
  // its 64 KiB pieces with the piece's offset modulo 251.
  const auto target = alice_->dir / "dripped.bin";
  ASSERT_TRUE(tmp->commit(target));
  const std::string bytes = read_file(target);
  ASSERT_EQ(bytes.size(), kSize);
  // Mismatches are counted instead of checked one by one over eight million bytes. At position
  // 70000 the piece starts at 70000 - 4464 = 65536, and 65536 modulo 251 is 25, so that byte must
  // be 25.
  std::size_t wrong = 0;
  for (std::size_t at = 0; at < kSize; ++at)
    wrong += static_cast<unsigned char>(bytes[at]) != (at - at % 65536) % 251;
  EXPECT_EQ(wrong, 0u);
  std::filesystem::remove(target);
}

// The whole download through the command, for a member whose identity credential the provider
// issued: its access token is exchanged for a Drive session, the content fetched into the chosen
// file, the session ended. A broken answer leaves the old file and no temporary file behind.
TEST_F(FilesService, DownloadThroughTheCommandWithTheProvidersToken) {
  ::talvenor::testing::ProviderPeer idp(World::get().svc);
  ASSERT_TRUE(idp.ok());
  const std::string refresh = idp.refresh_token("alice");
  ASSERT_FALSE(refresh.empty());
  // This client gets the provider's refresh token and issuer, so the command can obtain an access
  // token by itself, which the shared `alice_` cannot do.
  Client member("alice", World::get().alice, refresh, 3, idp.issuer());
  const JsonValue ref = stored("twelve bytes");
  const std::string file = file_json(ref);
  const auto target = member.dir / "saved.txt";
  // Taken after the upload, which goes through `alice_`, so only the member's own requests are
  // looked at.
  const auto mark = World::get().mark();
  member.shell.chosen = std::optional<std::string>(target.string());
  Answer saved = member.invoke("core_download_file", args2(member.account, general_, R"(,"file":)" + file));
  ASSERT_EQ(saved.json, "true");
  EXPECT_EQ(read_file(target), "twelve bytes");
  EXPECT_EQ(file_mode(target), 0600u);
  std::vector<std::string> seen;
  for (const auto& e : World::get().requests_since(mark, {}, "/drive/"))
    seen.push_back(e.find("method")->as_string() + " " + e.find("path")->as_string() +
                   e.find("query")->as_string() + " " +
                   std::to_string(e.find("status")->as_u64()));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /drive/api/v1/auth/exchange 200",
                      fmt::format("GET /drive/api/v1/nodes/{}/content?version_id={}&download=1 200",
                                  ref.find("nodeId")->as_string(), ref.find("version")->as_string()),
                      "DELETE /drive/api/v1/auth/device 204"}));
  auto exchange = World::get().requests_since(mark, "POST", "/auth/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  // The issuer is now the provider and not the service, since the provider issued the token being
  // exchanged.
  EXPECT_EQ(exchange[0].find("body")->as_string(),
            fmt::format(R"({{"client":"morquel-talvenor","device_name":"Talvenor file download",)"
                        R"("issuer":"{}","platform":"linux"}})",
                        idp.issuer()));

  struct Case {
    std::string drive;
    std::string message;
  };
  // The target still holds the good download from above, so each failing run also tests that an
  // existing file survives. The bytes go to a temporary file first and replace the target only
  // once they are complete.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"length_off":-2})", "protocol: Drive file size changed"},
           {R"({"chunked":true,"more":1})", "protocol: Drive file is larger than expected"},
           {R"({"status":206})", "protocol: Drive did not return a complete file"},
       }) {
    World::get().settings(R"({"drive":)" + c.drive + "}");
    const auto at = World::get().mark();
    Answer failed = member.invoke("core_download_file", args2(member.account, general_, R"(,"file":)" + file));
    EXPECT_FALSE(failed.ok) << c.drive;
    auto error = codec::parse_json_value(failed.json);
    ASSERT_TRUE(error) << failed.json;
    EXPECT_EQ(error->find("message")->as_string(), c.message) << c.drive;
    EXPECT_EQ(read_file(target), "twelve bytes") << c.drive;
    EXPECT_EQ(leftovers(member.dir), 0u) << c.drive;
    EXPECT_EQ(World::get().requests_since(at, "DELETE", "/auth/device").size(), 1u) << c.drive;
  }
}

TEST_F(FilesService, DownloadRefusalsAndOtherSources) {
  JsonValue ref = stored("abc");
  const auto target = alice_->dir / "other.txt";
  const auto mark = World::get().mark();
  alice_->shell.chosen = std::optional<std::string>();
  Answer cancelled = alice_->invoke("core_download_file",
                                    args2(alice_->account, general_, R"(,"file":)" + file_json(ref)));
  EXPECT_EQ(cancelled.json, "false");
  // The dialog comes before any network traffic, so cancelling costs no request.
  EXPECT_TRUE(World::get().requests_since(mark).empty());

  JsonValue expired = ref;
  // A date long past. The copy leaves `ref` as it was for the next case.
  expired.set("deleteAfter", JsonValue("2020-01-01T00:00:00Z"));
  EXPECT_EQ(download(expired, target).json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: file has expired"})");
  JsonValue elsewhere = ref;
  elsewhere.set("drive", JsonValue("https://drive.example.test"));
  EXPECT_EQ(download(elsewhere, target).json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: file is on a different Drive; open it in Drive"})");
  // Both refusals are made from the reference alone, without asking the Drive.
  EXPECT_TRUE(World::get().requests_since(mark, {}, "/drive/").empty());

  // A guest project's file comes from the chat service, expired or not.
  Answer from_service = download(expired, target, partners_);
  // The same expired reference that was refused for general is accepted here: the channel passed
  // along decides where the file comes from and whether its expiry counts.
  EXPECT_EQ(from_service.json, "true");
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_EQ(World::get().requests_since(mark, "GET", "/files/").size(), 1u);
}

// A transfer that carries a file's bytes may take longer than the HTTP client allows an ordinary
// request: the upload to the service, the upload with a ticket and the download from the service
// all complete while their peer is slower than that. The limit leaves the ordinary requests of
// the two clients room on a loaded machine.
TEST_F(FilesService, TransfersOutlastTheClientsRequestLimit) {
  // The limit for ordinary requests is 2 s and each scripted delay below is 3 s, so a transfer
  // held to that limit would fail.
  Client slow("alice", World::get().alice, World::kAliceIdentity, 4, {}, 2s);
  World::get().svc.admin("POST", "/script", fmt::format(
      R"({{"route":"POST /api/v1/channels/{}/files","delay_ms":3000}})", general_));
  Answer up = slow.invoke("core_upload_data", upload_args(slow, general_, "s.txt", "", "slow"));
  ASSERT_TRUE(up.ok) << up.json;

  auto ref = codec::parse_json_value(up.json);
  ASSERT_TRUE(ref);
  World::get().svc.admin("POST", "/script", R"({"route":"GET /api/v1/files/*","delay_ms":3000})");
  const auto target = slow.dir / "slow.txt";
  slow.shell.chosen = std::optional<std::string>(target.string());
  Answer down = slow.invoke("core_download_file",
                            args2(slow.account, partners_, R"(,"file":)" + file_json(*ref)));
  EXPECT_EQ(down.json, "true");
  EXPECT_EQ(read_file(target), "slow");

  Client gina("gina", World::get().gina, World::kGinaIdentity, 5, {}, 2s);
  // The upload must go by ticket for the delayed PUT to be used at all.
  until_uploads_by_ticket(gina);
  World::get().svc.admin("POST", "/script", R"({"route":"PUT /drive/upload/*","delay_ms":3000})");
  Answer ticket = gina.invoke("core_upload_data", upload_args(gina, partners_, "g.txt", "", "hi"));
  EXPECT_TRUE(ticket.ok) << ticket.json;
}

TEST_F(FilesService, DriveCommandsEndAtTheProvider) {
  const std::string a = common::to_string(alice_->account);
  struct Case {
    std::string cmd, args, answer;
  };
  const std::string not_ready =
      R"({"code":"VALIDATION_ERROR","message":"invalid: Drive connection is not ready"})";
  const std::string node = "33333333-3333-4333-8333-333333333333";
  // Arguments are accepted as a list by position or as an object by name, and a null folder is
  // allowed. In the last case the account is unknown, and that error comes before the check of the
  // Drive connection.
  for (const Case& c : std::initializer_list<Case>{
           {"core_drive_folder", fmt::format(R"(["{}"])", a), not_ready},
           {"core_drive_folder", fmt::format(R"({{"accountId":"{}","folder":null}})", a), not_ready},
           {"core_pick_from_drive", fmt::format(R"(["{}","{}","{}"])", a, general_, node), not_ready},
           {"core_grant_drive_access", fmt::format(R"(["{}","{}","{}"])", a, general_, node),
            not_ready},
           {"core_pick_from_drive",
            fmt::format(R"(["00000000-0000-4000-8000-000000000009","{}","{}"])", general_, node),
            R"({"code":"NOT_FOUND","message":"unknown account"})"},
       }) {
    Answer got = alice_->invoke(c.cmd, c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, c.answer) << c.cmd << " " << c.args;
  }
  // An empty list lacks even the account id, so it fails while the arguments are read and gives
  // the plain string form of the error.
  Answer empty = alice_->invoke("core_drive_folder", "[]");
  EXPECT_TRUE(empty.json.starts_with(R"("invalid args `args` for command `core_drive_folder`)"))
      << empty.json;
}

TEST_F(FilesService, ExportAWholeChannel) {
  const std::string channel = World::get().channel_named("random");
  ASSERT_FALSE(channel.empty());
  // 450 messages plus 2 threads of 210 replies make 870 entries, enough that the export has to
  // fetch several pages.
  World::get().svc.admin("POST", "/fill",
                         fmt::format(R"({{"channel":"{}","messages":450,"threads":2,"replies":210}})",
                                     channel));
  // With replies also present in the channel's history, the export can meet the same reply there
  // and in its thread. The check for rising numbers below fails if it is written twice.
  World::get().settings(R"({"historyIncludesReplies":true})");
  const auto target = alice_->dir / "export.json";
  alice_->shell.chosen = std::optional<std::string>(target.string());
  const auto mark = World::get().mark();
  Answer a = alice_->invoke("core_export_channel", args2(alice_->account, channel));
  // Put back straight after the command and before the first assertion, because an assertion could
  // end the test and TearDown does not restore this setting.
  World::get().settings(R"({"historyIncludesReplies":false})");
  ASSERT_EQ(a.json, "true");
  EXPECT_EQ(alice_->shell.calls.back(), "save talvenor-conversation.json");
  const std::string text = read_file(target);
  // The export is indented by two spaces and ends without a line break; both are part of the
  // expected format.
  EXPECT_TRUE(text.starts_with("{\n  \"channel\": {"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(file_mode(target), 0600u);
  auto doc = codec::parse_json_value(text);
  ASSERT_TRUE(doc);
  std::uint64_t last = 0;
  std::size_t n = 0;
  for (const auto& m : doc->find("messages")->as_array()) {
    // Strictly rising numbers show that the messages are in order and that none appears twice,
    // even across page borders.
    EXPECT_GT(m.find("seq")->as_u64(), last);
    last = m.find("seq")->as_u64();
    ++n;
  }
  // At least, not exactly, because the channel may hold messages from before the fill.
  EXPECT_GE(n, 450u + 420u);
  bool before = false, after = false;
  // The export must have paged in both directions, so one request with each of the two query
  // parameters is looked for.
  for (const auto& e : World::get().requests_since(mark, "GET", channel)) {
    before = before || e.find("query")->as_string().find("before=") != std::string::npos;
    after = after || e.find("query")->as_string().find("after=") != std::string::npos;
  }
  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
}

TEST_F(FilesService, ExportFailures) {
  alice_->shell.chosen = std::optional<std::string>();
  const auto mark = World::get().mark();
  EXPECT_EQ(alice_->invoke("core_export_channel", args2(alice_->account, general_)).json, "false");
  EXPECT_TRUE(World::get().requests_since(mark).empty());

  // A page that claims more history but does not move back.
  World::get().svc.admin("POST", "/script", fmt::format(
      R"({{"route":"GET /api/v1/channels/{}/messages","body":{{"messages":[],"has_more_before":true,"has_more_after":false}}}})",
      general_));
  alice_->shell.chosen = std::optional<std::string>((alice_->dir / "x.json").string());
  // The page is empty but says that there is more before it. Without a check for progress the
  // export would ask for the same page forever.
  EXPECT_EQ(alice_->invoke("core_export_channel", args2(alice_->account, general_)).json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: export history did not advance"})");

  const auto plain = alice_->dir / "plain";
  // The stream is a temporary that closes at the end of this statement, so the file exists when
  // the export runs. Using it as a folder in the next path makes creating the output fail.
  std::ofstream(plain) << "x";
  alice_->shell.chosen = std::optional<std::string>((plain / "x.json").string());
  EXPECT_EQ(alice_->invoke("core_export_channel", args2(alice_->account, general_)).json,
            R"({"code":"INTERNAL","message":"Not a directory"})");
  // Covers the failures above together: neither the stalled history nor the bad path may leave a
  // temporary file behind.
  EXPECT_EQ(leftovers(alice_->dir), 0u);
}

}  // namespace
}  // namespace talvenor::features::files::testing
