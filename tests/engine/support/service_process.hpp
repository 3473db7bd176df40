/*
 * Forks a node process that runs the service's main script and learns where it listens from the
 * first line it prints, a JSON object. The constructor returns only once that line is parsed, so
 * the URLs, the CA and both ports are set from then on. Each admin call opens its own connection
 * and blocks until the service closes it; log_of filters the answer of one such call. The
 * destructor signals the child and waits for it to end.
 */
#pragma once
// The reference service as a child process for runtime tests: started with its own test CA on
// ports it chooses, driven through its admin controls over plain HTTP, stopped with SIGTERM.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>

namespace talvenor::testing {

class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args = {}) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string main = std::string(TALVENOR_SOURCE_DIR) + "/service/src/main.js";
      std::vector<std::string> all = {"node", main, "--seed", "small"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // These pointers lead into the strings of all, so all must not change between here and the
      // exec.
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so a child that exits without printing ends the
    // pipe and this loop; the parse below then throws on the empty line where the read would
    // otherwise hang.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto info = boost::json::parse(line).as_object();
    base_url = std::string(info.at("base_url").as_string());
    admin_url = std::string(info.at("admin_url").as_string());
    ca = std::string(info.at("ca").as_string());
    port = static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
    // Takes the digits between the last colon and /admin: for a URL ending in :5000/admin the
    // length is 4, which gives 5000.
    admin_port = static_cast<std::uint16_t>(
        std::stoi(admin_url.substr(admin_url.rfind(':') + 1, admin_url.find("/admin") - admin_url.rfind(':') - 1)));
  }
  ~ServiceProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // One admin control; answers the parsed JSON body (null when empty).
  boost::json::value admin(std::string method, std::string path, std::string body = "") {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), admin_port});
    std::string request = method + " /admin" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    asio::write(s, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // The request asks for the connection to close, so the read runs to the end of the stream;
    // that end arrives as an error, taken in ec so that it does not throw.
    asio::read(s, asio::dynamic_buffer(answer), ec);
    auto head_end = answer.find("\r\n\r\n");
    std::string head = answer.substr(0, head_end);
    std::string rest = answer.substr(head_end + 4);
    if (head.find("chunked") != std::string::npos) {
      std::string plain;
      // pos stands at the hex size line of a chunk. For 5, CRLF, hello, CRLF, eol is 1 and n is 5,
      // so pos moves to 1 + 2 + 5 + 2 = 10, the next size line; a size of 0 ends the body.
      std::size_t pos = 0;
      for (;;) {
        auto eol = rest.find("\r\n", pos);
        std::size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
        if (n == 0) break;
        plain += rest.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
      }
      rest = plain;
    }
    if (rest.empty()) return nullptr;
    return boost::json::parse(rest);
  }

  // The log entries of one kind, in order.
  std::vector<boost::json::object> log_of(std::string kind) {
    std::vector<boost::json::object> out;
    auto log = admin("GET", "/log");
    const auto& entries = log.is_array() ? log.as_array() : log.as_object().at("entries").as_array();
    for (const auto& e : entries) {
      const auto& o = e.as_object();
      if (o.contains("kind") && o.at("kind").as_string() == kind) out.push_back(o);
    }
    return out;
  }

  std::string base_url, admin_url, ca;
  std::uint16_t port = 0, admin_port = 0;

 private:
  pid_t pid_ = -1;
};

}  // namespace talvenor::testing
