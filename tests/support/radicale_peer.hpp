#pragma once
// A Radicale CalDAV server for a test program: its configuration, users (plain htpasswd) and
// collections in a fresh temporary folder, listening on 127.0.0.1 with a port of the system's
// choice, read from its start lines. Started once per program, stopped with SIGTERM and its
// folder removed when the program ends. Radicale takes only Basic credentials, so the client
// reaches it through the provider's calendar front; tests read and write it directly.
//
//   RadicalePeer& radicale = RadicalePeer::get();   // alice, bob, carol; password "pw-<name>"
//   radicale.request("MKCALENDAR", "bob", "/bob/default/");
//
// Runs with Debian's own interpreter (TALVENOR_RADICALE_PYTHON), never the first python3 on
// PATH: the module is installed for that one. Thread rules: any thread; requests are blocking.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/child_process.hpp"
#include "support/plain_http.hpp"

namespace talvenor::testing {

class RadicalePeer {
 public:
  static constexpr const char* kUsers[] = {"alice", "bob", "carol"};

  static RadicalePeer& get() {
    static RadicalePeer peer;
    return peer;
  }
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& htpasswd() const { return htpasswd_; }
  static std::string password(std::string_view user) { return "pw-" + std::string(user); }

  using Answer = PlainAnswer;
  // One request as `user` with its Basic credentials.
  Answer request(std::string_view method, std::string_view user, std::string_view path,
                 std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization",
                         "Basic " + base64(std::string(user) + ":" + password(user)));
    return blocking_request(port_, method, path, std::move(body), std::move(headers));
  }

  static Answer blocking_request(unsigned short port, std::string_view method, std::string_view path,
                                 std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
    return plain_http_request(port, method, path, std::move(body), std::move(headers));
  }

  ~RadicalePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  RadicalePeer() {
    char tmpl[] = "/tmp/talvenor-radicale-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    htpasswd_ = dir_ / "users";
    {
      std::ofstream users(htpasswd_);
      for (const char* u : kUsers) users << u << ':' << password(u) << '\n';
      std::ofstream config(dir_ / "config");
      config << "[server]\nhosts = 127.0.0.1:0\n[auth]\ntype = htpasswd\nhtpasswd_filename = "
             << htpasswd_.string() << "\nhtpasswd_encryption = plain\n[storage]\n"
             << "filesystem_folder = " << (dir_ / "collections").string()
             << "\n[web]\ntype = none\n[logging]\nlevel = info\n";
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = spawn_dying_with_parent({TALVENOR_RADICALE_PYTHON, "-m", "radicale", "--config",
                                    (dir_ / "config").string()},
                                   -1, fds[1]);
    ::close(fds[1]);
    FILE* err = ::fdopen(fds[0], "r");
    std::string seen;
    char* line = nullptr;
    std::size_t cap = 0;
    constexpr std::string_view kListening = "Listening on '[127.0.0.1]:";
    bool ready = false;
    while (::getline(&line, &cap, err) > 0) {
      std::string_view text(line);
      seen += text;
      if (auto at = text.find(kListening); at != std::string_view::npos)
        port_candidate_ = static_cast<unsigned short>(std::stoi(std::string(text.substr(at + kListening.size()))));
      if (text.find("Radicale server ready") != std::string_view::npos) {
        ready = true;
        break;
      }
    }
    ::free(line);
    if (!ready || port_candidate_ == 0) {
      error_ = "Radicale did not start:\n" + seen;
      ::fclose(err);
      return;
    }
    port_ = port_candidate_;
    // Its request log goes on; read it so that Radicale never blocks on a full pipe.
    drain_ = std::thread([err] {
      char buf[4096];
      while (::fread(buf, 1, sizeof buf, err) > 0) {
      }
      ::fclose(err);
    });
  }

  static std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                         (static_cast<unsigned char>(in[i + 1]) << 8) |
                         static_cast<unsigned char>(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i < in.size()) {
      unsigned v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path htpasswd_;
  pid_t pid_ = -1;
  unsigned short port_candidate_ = 0;
  unsigned short port_ = 0;
  std::string error_;
  std::thread drain_;
};

}  // namespace talvenor::testing
