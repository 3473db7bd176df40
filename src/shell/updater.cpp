/*
 * Fetches a signed manifest, turns it into an offered update and installs that over the running
 * program. The public check and install calls hop through on_thread to a pool with one thread,
 * where check_here and install_here do the work; the loop of start_periodic runs check_here there
 * too. check_here leaves an accepted offer in candidate_ and install_here takes it from there, so
 * an install needs an earlier check that found one. A Turn keeps the two from overlapping while
 * they are suspended, and set_status records their progress as JSON and emits it through the App.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "common/log.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"

namespace talvenor::shell {
namespace {

namespace asio = boost::asio;
using common::LogLevel;

// 6 × 3600 seconds, counted by periodic from the end of one check to the start of the next.
constexpr std::chrono::seconds kCheckEvery{21600};
// The manifest is small; a package may take long on a slow line, but a server that stops
// sending still ends the download.
constexpr std::chrono::seconds kManifestTimeout{30};
// Given to the client as its own timeout in http(); get_small puts the shorter manifest limit on
// its requests.
constexpr std::chrono::minutes kPackageTimeout{30};
// 1,048,576 bytes. install_package gathers chunks up to this size so that small chunks do not each
// cost a write call.
constexpr std::size_t kWriteBatch = 1 << 20;

// Reads errno, so it must be called straight after the call that failed, before anything else can
// change it.
std::string errno_text(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Setting bit 0x20 folds upper case onto lower: 'F' (0x46) becomes 'f' (0x66), which gives 5 + 10
// = 15. Anything but a hexadecimal digit gives -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// A path segment as a server reads it; none when an escape is broken.
std::optional<std::string> decode_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the percent sign: for "%4", i + 2 and the size are both 2, so it
    // is refused; "%41" has size 3 and gives 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Digits without a leading zero: "0" and "10" pass, "01" and the empty text do not.
bool numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.size() == 1 || s[0] != '0';
}

// Walks the identifiers between dots; an empty one fails, so "a..b" and a trailing dot are
// refused. Leading zeros matter only in all-digit pre-release identifiers: "rc.01" fails as a
// pre-release but passes as build text.
bool identifiers(std::string_view s, bool pre_release) {
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') digits = false;
    }
    if (pre_release && digits && !numeric_identifier(id)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Null both when the member is absent and when it is not a string. The pointer leads into v, so it
// must not outlive the document; read_manifest copies what it keeps.
const std::string* string_at(const codec::JsonValue& v, std::string_view key) {
  const codec::JsonValue* f = v.find(key);
  return f && f->kind() == codec::JsonValue::Kind::String ? &f->as_string() : nullptr;
}

// The package's temporary file beside the program: removed unless it was put in place.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::expected<void, std::string> open(const std::string& beside) {
    std::string dir = std::filesystem::path(beside).parent_path().string();
    // In the target's own directory, because rename cannot move a file from one file system to
    // another.
    std::string tmpl = dir + "/." + std::string(kProgramName) + "-update-XXXXXX";
    fd_ = ::mkstemp(tmpl.data());  // mode 0600
    if (fd_ < 0) return std::unexpected(errno_text("cannot create a file in", dir));
    // Set only once the file exists, so after a failed open the destructor has nothing to unlink.
    path_ = tmpl;
    return {};
  }
  std::expected<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take only part of the bytes: the rest goes round the loop again, and so does a
      // call interrupted by a signal before it wrote anything.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text("cannot write", path_));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Executable, on disk, then renamed over target and the rename itself on disk.
  std::expected<void, std::string> put_in_place(const std::string& target) {
    // mkstemp made the file readable and writable by its owner alone; the program needs its
    // execute bits before it takes the target's name.
    if (::fchmod(fd_, 0755) != 0) return std::unexpected(errno_text("cannot chmod", path_));
    // The contents must be on disk before the rename: the other way round, a crash could leave the
    // program's name on an incomplete file.
    if (::fsync(fd_) != 0) return std::unexpected(errno_text("cannot sync", path_));
    // Gives up fd_ before closing, so that the destructor cannot close the same number again, even
    // if this close reports an error. path_ is still set then, so the file is removed.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(errno_text("cannot close", path_));
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return std::unexpected(errno_text("cannot replace", target));
    // The temporary name is gone after the rename, and clearing it leaves the destructor nothing
    // to unlink.
    path_.clear();
    std::string dir = std::filesystem::path(target).parent_path().string();
    // The new program is already in place here, so a directory that cannot be opened or synced is
    // not reported as a failed installation.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Takes references, so the caller must await it within the expression that makes the arguments.
// Only a 200 answer has its body read, and at most limit bytes of it are accepted.
asio::awaitable<std::expected<std::string, std::string>> get_small(net::HttpClient& client,
                                                                   const std::string& url,
                                                                   std::uint64_t limit) {
  net::HttpRequest req{net::http::verb::get, url};
  req.timeout = kManifestTimeout;
  auto resp = co_await client.send(req);
  if (!resp) co_return std::unexpected(fmt::format("{}: {}", url, resp.error().message));
  if (resp->status() != 200) co_return std::unexpected(fmt::format("{}: HTTP {}", url, resp->status()));
  auto body = co_await net::read_body_limited(*resp, limit);
  if (!body) co_return std::unexpected(fmt::format("{}: {}", url, net::fmt_account_error(body.error())));
  co_return std::move(*body);
}

}  // namespace

UpdaterConfig built_in_updater_config() {
  UpdaterConfig c;
  c.origin = std::string(kUpdateOrigin);
  c.public_key = std::string(kUpdatePublicKey);
  c.largest_package = kLargestPackage;
  return c;
}

std::string manifest_url(std::string_view origin) {
  return std::string(origin) + "/talvenor/updates/linux/latest.json";
}

std::string release_area(std::string_view origin) {
  return std::string(origin) + "/talvenor/updates/linux/releases/";
}

// Expects an area from release_area, which ends in a slash. The prefix alone is not enough, since
// a later ".." segment could still climb out of it; hence the walk over the segments below.
bool in_release_area(std::string_view url, std::string_view area) {
  if (!url.starts_with(area)) return false;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view after_scheme = url.substr(scheme_end + 3);
  // The authority runs to the first '/', '?' or '#'. An '@' in it would make the text before it
  // user information and the text after it the host.
  std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '#' || c == '\\') return false;
  }
  std::string_view path = after_scheme.substr(authority.size());
  path = path.substr(0, path.find('?'));
  // There is a character to remove because url begins with the area, whose path starts with a
  // slash.
  path.remove_prefix(1);  // the slash after the authority
  while (true) {
    auto slash = path.find('/');
    // Segments are compared after decoding, so "%2e%2e" is caught as ".." and "a%2fb" is caught by
    // the slash it hides. The query was cut off above and is not held to these rules.
    auto segment = decode_segment(path.substr(0, slash));
    if (!segment || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool is_semantic_version(std::string_view text) {
  // The build part is cut first because it may hold dashes: in "1.0.0+a-b" the dash must not start
  // a pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  for (int part = 0; part < 3; ++part) {
    auto dot = text.find('.');
    if ((part < 2) == (dot == std::string_view::npos)) return false;
    if (!numeric_identifier(text.substr(0, dot))) return false;
    text = part < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

std::expected<std::optional<UpdateCandidate>, std::string> read_manifest(std::string_view json,
                                                                         std::string_view machine) {
  auto doc = codec::parse_json_value(json);
  if (!doc) return std::unexpected("manifest: " + doc.error().message);
  if (doc->kind() != codec::JsonValue::Kind::Object)
    return std::unexpected("manifest: not a JSON object");
  const std::string* version = string_at(*doc, "version");
  if (!version || !is_semantic_version(*version))
    return std::unexpected("manifest: no semantic version");
  UpdateCandidate c;
  c.version = *version;
  if (const std::string* notes = string_at(*doc, "notes")) c.notes = *notes;
  const codec::JsonValue* entry = &*doc;
  if (const codec::JsonValue* platforms = doc->find("platforms");
      platforms && platforms->kind() == codec::JsonValue::Kind::Object) {
    // For machine "x86_64" the key is "linux-x86_64". Without such an object the top-level url and
    // signature serve instead.
    if (const codec::JsonValue* own = platforms->find("linux-" + std::string(machine));
        own && own->kind() == codec::JsonValue::Kind::Object)
      entry = own;
  }
  const std::string* url = string_at(*entry, "url");
  const std::string* signature = string_at(*entry, "signature");
  // Both come from the same entry: a platform object that lacks one is an error, not filled up
  // from the top level. This is also so when the manifest names the running version, which is
  // compared only below.
  if (!url || !signature) return std::unexpected("manifest: no url or signature for this platform");
  c.url = *url;
  c.signature = *signature;
  // Any other version is offered, an older one too: that is how a bad release is rolled back.
  if (c.version == kVersion) return std::nullopt;
  return c;
}

// The check-or-install turn, taken without waiting and given back when it goes.
class Updates::Turn {
 public:
  // exchange sets the flag and returns what it was: false means this object took the turn. If it
  // was already true, held_ stays false and the destructor leaves the other holder's flag alone.
  explicit Turn(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~Turn() {
    if (held_) flag_.store(false);
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// The key is parsed first, so a bad one fails before an Updates object, and with it the pool's
// thread, exists.
std::expected<std::unique_ptr<Updates>, std::string> Updates::create(UpdaterConfig config) {
  auto key = parse_public_key(config.public_key);
  if (!key) return std::unexpected("the updater's " + key.error());
  return std::unique_ptr<Updates>(new Updates(std::move(config), *key));
}

// The first status has the same four members as those of set_status, so a reader of status_json
// before the first check needs no special case.
Updates::Updates(UpdaterConfig config, MinisignKey key) : config_(std::move(config)), key_(key) {
  status_ = R"({"state":"idle","currentVersion":)" + codec::json_string(kVersion) +
            R"(,"version":null,"notes":null})";
}

Updates::~Updates() { close(); }

// The periodic task's wait would keep the thread forever: it is stopped, not waited for. The
// client's kept connections belong to the thread's context and go while it still exists. The
// work left on the thread goes with its context, and with it each caller's wait for it: the
// callers' executors must still be there, so the updater is closed before they go.
void Updates::close() {
  std::lock_guard lock(pool_mutex_);
  if (!pool_) return;
  pool_->stop();
  pool_->join();
  client_.reset();
  pool_.reset();
}

std::string Updates::status_json() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Called only by a holder of the Turn, so statuses go out in the order they were reached. A null c
// writes version and notes as null. The lock covers just the swap and is released before the emit.
std::string Updates::set_status(App& app, std::string_view state, const UpdateCandidate* c) {
  std::string json = R"({"state":)" + codec::json_string(state) +
                     R"(,"currentVersion":)" + codec::json_string(kVersion) + R"(,"version":)" +
                     (c ? codec::json_string(c->version) : std::string("null")) + R"(,"notes":)" +
                     (c && c->notes ? codec::json_string(*c->notes) : std::string("null")) + "}";
  common::log_event(LogLevel::Info, kUpdaterLogTarget, "update status",
                    {{"state", state}, {"version", c ? c->version : std::string("none")}});
  {
    std::lock_guard lock(status_mutex_);
    status_ = json;
  }
  app.emit_to_all("shell:update", json);
  return json;
}

asio::awaitable<std::expected<std::string, std::string>> Updates::on_thread(
    Step step, App& app, std::string_view closed) {
  using Answer = std::expected<std::string, std::string>;
  // Handed to the thread under the lock that close() takes, so nothing reaches the thread once
  // it has gone.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Answer)>(
      [this, step, &app, closed](auto handler) {
        std::lock_guard lock(pool_mutex_);
        if (!pool_) {
          // Posted to the caller's executor rather than called here: the handler must not run
          // inside the initiation, where pool_mutex_ is also still held.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), closed]() mutable {
            std::move(handler)(std::exception_ptr(), Answer(std::unexpected(std::string(closed))));
          });
          return;
        }
        // The step's body starts on the updater's thread, and its answer resumes the caller on the
        // caller's own executor. app is held by reference throughout and must outlive the step.
        asio::co_spawn(pool_->get_executor(), (this->*step)(app), std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<std::expected<std::string, std::string>> Updates::check(App& app) {
  co_return co_await on_thread(&Updates::check_here, app, kCheckFailed);
}

asio::awaitable<std::expected<std::string, std::string>> Updates::install(App& app) {
  co_return co_await on_thread(&Updates::install_here, app, kInstallFailed);
}

// Does nothing once close() has emptied pool_.
void Updates::start_periodic(App& app) {
  std::lock_guard lock(pool_mutex_);
  if (pool_) asio::co_spawn(pool_->get_executor(), periodic(app), asio::detached);
}

// Checks before the first wait. A failed check is dropped here, since check_here has already
// logged it and set the status, and the loop goes on to the next one.
asio::awaitable<void> Updates::periodic(App& app) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    (void)co_await check_here(app);
    timer.expires_after(kCheckEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Made on first use, on the updater's thread, so that loading the trust store does not delay
// the window.
std::expected<net::HttpClient*, std::string> Updates::http() {
  // A failed build leaves client_ empty, so the next check or installation tries again.
  if (!client_) {
    net::HttpOptions options = net::default_http_options();
    options.timeout = kPackageTimeout;
    auto client = net::build_http_client(options);
    if (!client) return std::unexpected(net::fmt_account_error(client.error()));
    client_ = std::move(*client);
  }
  return client_.get();
}

asio::awaitable<std::expected<std::optional<UpdateCandidate>, std::string>> Updates::fetch() {
  auto client = http();
  if (!client) co_return std::unexpected(client.error());
  const std::string url = manifest_url(config_.origin);
  auto manifest = co_await get_small(**client, url, kManifestLimit);
  if (!manifest) co_return std::unexpected(manifest.error());
  // The joined URL is a temporary that lives until this co_await is done, which is as long as
  // get_small needs it.
  auto signature = co_await get_small(**client, url + ".minisig", kManifestSignatureLimit);
  if (!signature) co_return std::unexpected(signature.error());
  // Must come before read_manifest, so that no JSON is parsed until the signature over these bytes
  // holds.
  if (auto ok = verify_file(key_, *signature, *manifest); !ok)
    co_return std::unexpected("manifest " + ok.error());
  co_return read_manifest(*manifest, config_.machine);
}

asio::awaitable<std::expected<std::string, std::string>> Updates::check_here(App& app) {
  // Lives in the coroutine's frame, so the turn stays taken across the awaits below and is given
  // back on each way out.
  Turn turn(turn_taken_);
  if (!turn.held()) co_return status_json();
  set_status(app, "checking", nullptr);
  auto found = co_await fetch();
  if (!found) {
    common::log_event(LogLevel::Warn, kUpdaterLogTarget, "update check failed",
                      {{"error", found.error()}});
    set_status(app, "error", nullptr);
    // The details go to the log alone; the caller gets the fixed text. candidate_ is untouched, so
    // an offer found earlier can still be installed.
    co_return std::unexpected(std::string(kCheckFailed));
  }
  if (!*found) {
    std::string status = set_status(app, "current", nullptr);
    // A manifest that names the running version withdraws an earlier offer.
    std::lock_guard lock(candidate_mutex_);
    candidate_.reset();
    co_return status;
  }
  UpdateCandidate& c = **found;
  if (!in_release_area(c.url, release_area(config_.origin))) {
    // The earlier candidate, if any, stays installable.
    set_status(app, "error", nullptr);
    co_return std::unexpected(std::string(kOutsideReleaseArea));
  }
  // Must run before the move below, which empties the strings it reads. An install asked for
  // between the two is answered as busy, because the turn is still held.
  std::string status = set_status(app, "available", &c);
  std::lock_guard lock(candidate_mutex_);
  candidate_ = std::move(c);
  co_return status;
}

asio::awaitable<std::expected<void, std::string>> install_package(net::HttpClient& client,
                                                                 const UpdateCandidate& c,
                                                                 const MinisignKey& key,
                                                                 std::uint64_t largest,
                                                                 std::string program_file) {
  // The signature is decoded and parsed before a file is made or a request sent, so a malformed
  // one costs no download.
  auto sig_file = base64_decode(c.signature);
  if (!sig_file) co_return std::unexpected("package signature: " + sig_file.error());
  auto sig = parse_signature(*sig_file);
  if (!sig) co_return std::unexpected("package " + sig.error());

  // On each failure below, its destructor removes the partial download.
  TempFile file;
  if (auto ok = file.open(program_file); !ok) co_return std::unexpected(ok.error());
  net::HttpRequest req{net::http::verb::get, c.url};
  req.set_header("Accept", "application/octet-stream");
  auto resp = co_await client.send(req);
  if (!resp) co_return std::unexpected(fmt::format("{}: {}", c.url, resp.error().message));
  if (resp->status() != 200)
    co_return std::unexpected(fmt::format("{}: HTTP {}", c.url, resp->status()));
  // Ends an oversized download early when the server states its length. The length may be absent,
  // so the running total in the loop is what enforces the limit.
  if (auto n = resp->content_length(); n && *n > largest)
    co_return std::unexpected(
        fmt::format("{}: {} bytes, above the largest package ({})", c.url, *n, largest));

  Blake2b512 hash;
  std::string batch;
  batch.reserve(kWriteBatch);
  std::uint64_t total = 0;
  while (true) {
    auto chunk = co_await resp->next_chunk();
    if (!chunk) co_return std::unexpected(fmt::format("{}: {}", c.url, chunk.error().message));
    if (!*chunk) break;
    total += (*chunk)->size();
    // Checked before the chunk is hashed or stored; a package of exactly largest bytes is still
    // accepted.
    if (total > largest)
      co_return std::unexpected(
          fmt::format("{}: more than the largest package ({} bytes)", c.url, largest));
    hash.update(**chunk);
    batch.append(**chunk);
    if (batch.size() >= kWriteBatch) {
      if (auto ok = file.write(batch); !ok) co_return std::unexpected(ok.error());
      batch.clear();
    }
  }
  // Writes what is left below a full batch; for an empty batch, write returns at once.
  if (auto ok = file.write(batch); !ok) co_return std::unexpected(ok.error());
  // The hash covers the same chunks that went to the file. put_in_place must stay after this
  // check, as it is what replaces the program.
  if (auto ok = verify(key, *sig, hash.final()); !ok)
    co_return std::unexpected("package " + ok.error());
  co_return file.put_in_place(program_file);
}

asio::awaitable<std::expected<std::string, std::string>> Updates::install_here(App& app) {
  Turn turn(turn_taken_);
  if (!turn.held()) co_return std::unexpected(std::string(kUpdateBusy));
  std::optional<UpdateCandidate> c;
  {
    std::lock_guard lock(candidate_mutex_);
    // Taken out rather than copied, so candidate_ is empty during the installation; a failure puts
    // it back.
    c = std::exchange(candidate_, std::nullopt);
  }
  if (!c) co_return std::unexpected(std::string(kCheckFirst));
  set_status(app, "installing", &*c);
  std::expected<void, std::string> done;
  if (auto client = http(); !client) {
    done = std::unexpected(client.error());
  } else {
    done = co_await install_package(**client, *c, key_, config_.largest_package,
                                    config_.program_file);
  }
  if (!done) {
    common::log_event(LogLevel::Warn, kUpdaterLogTarget, "update installation failed",
                      {{"error", done.error()}});
    {
      std::lock_guard lock(candidate_mutex_);
      // Lets the user try again without a new check.
      candidate_ = *c;
    }
    set_status(app, "error", nullptr);
    co_return std::unexpected(std::string(kInstallFailed));
  }
  // The turn stays held through the wait below, so a periodic check that comes due only returns
  // the "installing" status and a second install is answered as busy.
  app.restart();
  // The program ends with this wait: the invoke is never answered.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
  co_return std::unexpected(std::string(kInstallFailed));
}

}  // namespace talvenor::shell
