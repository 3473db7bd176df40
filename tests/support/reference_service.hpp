#pragma once
// Starts the reference service (service/src/main.js under Node) on ports it chooses, for the
// test's lifetime, and reads the one line it prints: the base URL, the control URL and its CA.
// Its test controls are plain HTTP on loopback and are called synchronously. The service dies
// with the test, also when the test crashes.
//
//   ReferenceService svc({"--seed", "small"});
//   ASSERT_TRUE(svc.ok()) << svc.failure();
//   svc.base_url(), svc.ca_file()     // trust the CA with SSL_CERT_FILE
//   svc.admin("POST", "/sessions/3/close", R"({"code":4000})");
//   for (auto& e : svc.log_of("http")) …

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.hpp"
#include "support/child_process.hpp"

namespace talvenor::testing {

class ReferenceService {
 public:
  explicit ReferenceService(std::vector<std::string> args = {}) {
    std::vector<std::string> argv_s = {"node", TALVENOR_SOURCE_DIR "/service/src/main.js"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      failure_ = "pipe failed";
      return;
    }
    pid_ = spawn_dying_with_parent(std::move(argv_s), out[1], -1);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      failure_ = "node could not be started";
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto v = codec::parse_json_value(line);
    const codec::JsonValue* base = v ? v->find("base_url") : nullptr;
    const codec::JsonValue* admin = v ? v->find("admin_url") : nullptr;
    const codec::JsonValue* ca = v ? v->find("ca") : nullptr;
    if (!base || !admin || !ca) {
      failure_ = "unexpected first line: " + line;
      return;
    }
    base_url_ = base->as_string();
    admin_url_ = admin->as_string();
    ca_file_ = ca->as_string();
    port_ = port_of(base_url_);
    admin_port_ = port_of(admin_url_.substr(0, admin_url_.rfind("/admin")));
  }
  ~ReferenceService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ReferenceService(const ReferenceService&) = delete;
  ReferenceService& operator=(const ReferenceService&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& admin_url() const { return admin_url_; }
  const std::string& ca_file() const { return ca_file_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t admin_port() const { return admin_port_; }
  pid_t pid() const { return pid_; }

  // One test control under "/admin" ("/log", "/sessions/3/close" …); its answer, null when it
  // has none or the control could not be reached.
  codec::JsonValue admin(const std::string& method, const std::string& path,
                         const std::string& body = "") const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(admin_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string request = method + " /admin" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < request.size()) {
        ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    std::string head = answer.substr(0, head_end);
    std::string rest = answer.substr(head_end + 4);
    if (head.find("chunked") != std::string::npos) rest = unchunk(rest);
    if (rest.empty()) return {};
    auto value = codec::parse_json_value(rest);
    return value ? std::move(*value) : codec::JsonValue();
  }

  // The logged entries of one kind ("http", "ws", "ws-close" …), oldest first.
  std::vector<codec::JsonValue> log_of(const std::string& kind) const {
    std::vector<codec::JsonValue> out;
    codec::JsonValue log = admin("GET", "/log?kind=" + kind);
    const codec::JsonValue* entries = log.find("entries");
    if (!entries) return out;
    for (const codec::JsonValue& e : entries->as_array()) out.push_back(e);
    return out;
  }

  // The number of the last logged entry: what is logged later comes after it.
  std::uint64_t mark() const {
    const codec::JsonValue v = admin("GET", "/log?kind=none");
    const codec::JsonValue* seq = v.find("seq");
    return seq ? seq->as_u64() : 0;
  }
  // The REST requests with this method and path logged since the mark. A path ending in '*'
  // matches every path it begins.
  std::vector<codec::JsonValue> requests_since(std::uint64_t mark, std::string_view method,
                                               std::string_view path) const {
    std::vector<codec::JsonValue> out;
    for (const codec::JsonValue& e : entries_since("http", mark, "")) {
      const codec::JsonValue* m = e.find("method");
      const codec::JsonValue* p = e.find("path");
      if (!m || !p || m->as_string() != method) continue;
      const bool match = path.ends_with('*') ? p->as_string().starts_with(path.substr(0, path.size() - 1))
                                             : p->as_string() == path;
      if (match) out.push_back(e);
    }
    return out;
  }
  // The payloads of the client's frames of one type logged since the mark.
  std::vector<codec::JsonValue> frames_since(std::uint64_t mark, std::string_view type) const {
    std::vector<codec::JsonValue> out;
    for (const codec::JsonValue& e : entries_since("ws", mark, "&t=" + std::string(type))) {
      const codec::JsonValue* dir = e.find("dir");
      const codec::JsonValue* d = e.find("d");
      if (dir && dir->as_string() == "in" && d) out.push_back(*d);
    }
    return out;
  }
  // Whether a scripted hold of this name was reached since the mark.
  bool held_since(std::uint64_t mark, std::string_view hold) const {
    for (const codec::JsonValue& e : entries_since("held", mark, "")) {
      const codec::JsonValue* h = e.find("hold");
      if (h && h->as_string() == hold) return true;
    }
    return false;
  }

  // The seeded workspace's ids: a user by e-mail address, a channel by name; empty when absent.
  std::string user_id(std::string_view email) const {
    return id_where(admin("GET", "/workspace"), "users", "email", email);
  }
  std::string channel_id(std::string_view name) const {
    return id_where(admin("GET", "/workspace"), "channels", "name", name);
  }

 private:
  std::vector<codec::JsonValue> entries_since(std::string_view kind, std::uint64_t mark,
                                              const std::string& more) const {
    codec::JsonValue log = admin("GET", "/log?kind=" + std::string(kind) +
                                            "&since=" + std::to_string(mark) + more);
    const codec::JsonValue* entries = log.find("entries");
    if (!entries) return {};
    return entries->as_array();
  }
  static std::string id_where(const codec::JsonValue& ws, const char* list, const char* key,
                              std::string_view value) {
    const codec::JsonValue* items = ws.find(list);
    if (!items) return {};
    for (const codec::JsonValue& item : items->as_array()) {
      const codec::JsonValue* v = item.find(key);
      const codec::JsonValue* id = item.find("id");
      if (v && id && v->kind() == codec::JsonValue::Kind::String && v->as_string() == value)
        return id->as_string();
    }
    return {};
  }

  static std::uint16_t port_of(const std::string& url) {
    auto colon = url.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  }
  static std::string unchunk(const std::string& chunked) {
    std::string plain;
    std::size_t pos = 0;
    for (;;) {
      auto eol = chunked.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t n = std::stoul(chunked.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      plain += chunked.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    return plain;
  }

  pid_t pid_ = -1;
  std::string failure_;
  std::string base_url_, admin_url_, ca_file_;
  std::uint16_t port_ = 0, admin_port_ = 0;
};

}  // namespace talvenor::testing
