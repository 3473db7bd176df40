#pragma once
// Real DNS servers for the resolver's tests, each started on 127.0.0.1 with a port chosen at start
// and stopped when the object goes: dnsmasq (UDP answers, NXDOMAIN, truncation), dnsdist (SERVFAIL
// and DNS over HTTP) and the scripted responder beside this file for answers no server gives on
// purpose. Start-up waits for the line each server prints once it listens, never for a time.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/child_process.hpp"

namespace talvenor::testing {

// A child process whose stdout and stderr the test reads line by line.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    name_ = argv.at(0);
    pid_ = spawn_dying_with_parent(std::move(argv), fds[1], fds[1]);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);  // a paused process takes the SIGTERM only once it runs again
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) fclose(out_);
  }

  // Holds the process still until resume(): what it is asked meanwhile waits unanswered.
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  // Reads output until a line contains `marker`; returns that line. Throws when the output ends.
  std::string wait_for(std::string_view marker) {
    std::string seen;
    char* line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, out_) > 0) {
      std::string text(line);
      seen += text;
      if (text.find(marker) != std::string::npos) {
        free(line);
        return text;
      }
    }
    free(line);
    throw std::runtime_error(name_ + " ended before it was ready:\n" + seen);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string name_;
};

// A port the kernel just gave out for the protocol, released for the server to take.
inline unsigned short free_port(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A port free for both UDP and TCP, for a DNS server that listens on both: the kernel hands
// out the two protocols' ports apart, so a UDP port alone may be another server's TCP port.
inline unsigned short free_dns_port() {
  for (;;) {
    unsigned short port = free_port(SOCK_DGRAM);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (free) return port;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "talvenor-dns-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline boost::asio::ip::udp::endpoint loopback_udp(unsigned short port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

// dnsmasq answering only from its own records (lines such as "srv-host=…", "txt-record=…").
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::string& records) : port_(free_dns_port()) {
    // It keeps the user and group it was started as: a change of either clears the signal it is
    // to get when the test ends (a test run as root would leave it running as "nobody").
    auto conf = dir_.write("dnsmasq.conf", "port=" + std::to_string(port_) +
                                               "\nlisten-address=127.0.0.1\nbind-interfaces\n"
                                               "no-resolv\nno-hosts\npid-file=\nlog-facility=-\n"
                                               "user=root\ngroup=root\n" +
                                               records + "\n");
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/sbin/dnsmasq", "--conf-file=" + conf.string(), "-k"});
    process_->wait_for("started, version");
  }
  boost::asio::ip::udp::endpoint endpoint() const { return loopback_udp(port_); }
  unsigned short port() const { return port_; }

 private:
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<PeerProcess> process_;
};

// dnsdist in front of a backend, with extra Lua lines (rules), over UDP and DoH: plain HTTP, or
// HTTPS when given a certificate and key (PEM files).
class Dnsdist {
 public:
  Dnsdist(unsigned short backend_port, const std::string& lua, const std::string& cert_file = "",
          const std::string& key_file = "")
      : udp_port_(free_dns_port()), doh_port_(free_port(SOCK_STREAM)) {
    std::string tls =
        cert_file.empty() ? "nil, nil" : "\"" + cert_file + "\", \"" + key_file + "\"";
    // Without the empty suffix dnsdist asks a name server off the machine for security news.
    auto conf = dir_.write("dnsdist.conf",
                           "setSecurityPollSuffix(\"\")\n"
                           "addLocal(\"127.0.0.1:" +
                               std::to_string(udp_port_) +
                               "\")\n"
                               "addDOHLocal(\"127.0.0.1:" +
                               std::to_string(doh_port_) + "\", " + tls +
                               ", \"/dns-query\")\n"
                               "newServer({address=\"127.0.0.1:" +
                               std::to_string(backend_port) + "\", healthCheckMode=\"up\"})\n" +
                               lua + "\n");
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf.string()});
    process_->wait_for("Console ACL allowing");
  }
  boost::asio::ip::udp::endpoint endpoint() const { return loopback_udp(udp_port_); }
  std::string doh_url() const {
    return "http://127.0.0.1:" + std::to_string(doh_port_) + "/dns-query";
  }
  unsigned short doh_port() const { return doh_port_; }

 private:
  TempDir dir_;
  unsigned short udp_port_;
  unsigned short doh_port_;
  std::unique_ptr<PeerProcess> process_;
};

// The scripted responder ("udp" or "doh" and a mode; see dns_responder.py).
class ScriptedDns {
 public:
  ScriptedDns(const std::string& kind, const std::string& mode)
      : process_(std::vector<std::string>{"/usr/bin/python3",
                                          TALVENOR_SOURCE_DIR "/tests/support/dns_responder.py",
                                          kind, mode}) {
    auto line = process_.wait_for("port ");
    port_ = static_cast<unsigned short>(std::stoi(line.substr(line.find("port ") + 5)));
  }
  boost::asio::ip::udp::endpoint endpoint() const { return loopback_udp(port_); }
  unsigned short port() const { return port_; }

 private:
  PeerProcess process_;
  unsigned short port_ = 0;
};

}  // namespace talvenor::testing
