#pragma once
// The self-updater: checks the maker's update service at start and every six hours, offers any
// version other than the running one, and on the user's word downloads the program file, checks
// its signature and puts it in place of the running one before the program starts again.
//
// What is trusted: only bytes signed by the release key (minisign.hpp). The manifest's signature
// is checked over its exact bytes before they are read; the package is streamed into a 0600 file
// beside the program file, hashed as it is written, and renamed over the program only once its
// signature holds, so a failure at any point leaves the running program as it was.
//
//   auto updates = Updates::create(config);        // fails on a key that is not a minisign key
//   updates->start_periodic(app);
//   co_await updates->check(app);                  // the UpdateStatus JSON, or the page's text
//
// Thread rules: the updater's network and file work runs on a thread of its own, so it needs
// nothing of the core; check and install may be awaited from any executor. One check or
// installation runs at a time (taken without waiting); status and candidate each sit behind a
// mutex held only to read or swap them. close() ends the thread and what waits on it while the
// executors of those waiting are still there; a check or installation asked for afterwards is
// answered at once with its failure text.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shell/minisign.hpp"

namespace talvenor::net {
class HttpClient;
}

namespace talvenor::shell {

class App;

// The page's texts, each answered as a JSON string.
inline constexpr std::string_view kCheckFailed = "Update check failed";
inline constexpr std::string_view kUpdateBusy = "Update already in progress";
inline constexpr std::string_view kCheckFirst = "Check for an update first";
inline constexpr std::string_view kOutsideReleaseArea =
    "Update URL outside Talvenor release namespace";
inline constexpr std::string_view kInstallFailed = "Update installation failed";
inline constexpr std::string_view kUpdaterLogTarget = "morquel_talvenor_desktop::updater::enabled";

inline constexpr std::uint64_t kManifestLimit = 65536;
inline constexpr std::uint64_t kManifestSignatureLimit = 4096;

struct UpdaterConfig {
  std::string origin;      // the update service's https origin, no path
  std::string public_key;  // the base64 text of a minisign public-key file
  std::uint64_t largest_package = 0;
  std::string program_file;  // the running program's file, as read at start
  std::string machine;       // the processor architecture, as uname reports it
};

// The build's settings (config.hpp); the program file and machine are filled in by the shell.
UpdaterConfig built_in_updater_config();

// origin + "/talvenor/updates/linux/latest.json".
std::string manifest_url(std::string_view origin);
// origin + "/talvenor/updates/linux/releases/".
std::string release_area(std::string_view origin);
// Begins with the area, parses, and has no user information, fragment, dot segment (raw or
// percent-encoded) or backslash that could take the request out of the area.
bool in_release_area(std::string_view url, std::string_view area);
// A semantic version: three numbers without leading zeros, then an optional pre-release and
// build.
bool is_semantic_version(std::string_view text);

struct UpdateCandidate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the base64 text of the package's signature file
};

// The offer a manifest makes once its signature holds: none when it names the running version.
std::expected<std::optional<UpdateCandidate>, std::string> read_manifest(std::string_view json,
                                                                         std::string_view machine);

// Downloads the candidate's package into a 0600 file beside program_file, hashing as it writes,
// at most `largest` bytes; once the key's signature holds, renames it over program_file. The
// failure's text otherwise, with nothing left behind.
boost::asio::awaitable<std::expected<void, std::string>> install_package(
    net::HttpClient& client, const UpdateCandidate& candidate, const MinisignKey& key,
    std::uint64_t largest, std::string program_file);

class Updates {
 public:
  static std::expected<std::unique_ptr<Updates>, std::string> create(UpdaterConfig config);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The JSON of the last UpdateStatus.
  std::string status_json() const;
  // The new status, or the page's text; a check already running answers the status as it is.
  boost::asio::awaitable<std::expected<std::string, std::string>> check(App& app);
  // Never answers on success: the program starts again.
  boost::asio::awaitable<std::expected<std::string, std::string>> install(App& app);
  // Checks at once, then every six hours, on the updater's thread.
  void start_periodic(App& app);
  // Any thread but the updater's own; once is enough, and the destructor does it too.
  void close();

 private:
  Updates(UpdaterConfig config, MinisignKey key);
  class Turn;
  boost::asio::awaitable<std::expected<std::string, std::string>> check_here(App& app);
  boost::asio::awaitable<std::expected<std::string, std::string>> install_here(App& app);
  boost::asio::awaitable<void> periodic(App& app);
  using Step = boost::asio::awaitable<std::expected<std::string, std::string>> (Updates::*)(App&);
  // Runs step on the updater's thread; once closed, answers `closed` without running it.
  boost::asio::awaitable<std::expected<std::string, std::string>> on_thread(
      Step step, App& app, std::string_view closed);
  std::expected<net::HttpClient*, std::string> http();
  boost::asio::awaitable<std::expected<std::optional<UpdateCandidate>, std::string>> fetch();
  std::string set_status(App& app, std::string_view state, const UpdateCandidate* candidate);

  const UpdaterConfig config_;
  const MinisignKey key_;
  std::shared_ptr<net::HttpClient> client_;  // the updater's thread only
  std::atomic<bool> turn_taken_{false};
  mutable std::mutex status_mutex_;
  std::string status_;
  std::mutex candidate_mutex_;
  std::optional<UpdateCandidate> candidate_;
  // Last, so that its thread ends before anything it uses goes; empty once closed.
  std::mutex pool_mutex_;
  std::optional<boost::asio::thread_pool> pool_{std::in_place, 1};
};

}  // namespace talvenor::shell
