#pragma once
// Starts the reference service (service/src/main.js under Node) on ports it chooses, for the
// test's lifetime, and reads the one line it prints: the base URL, the control URL and its CA.
//
//   ReferenceService svc({"--seed", "small"});
//   ASSERT_TRUE(svc.ok()) << svc.failure();
//   svc.base_url(), svc.ca_file()     // trust the CA with SSL_CERT_FILE

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/json_value.hpp"

extern char** environ;

namespace talvenor::testing {

class ReferenceService {
 public:
  explicit ReferenceService(std::vector<std::string> args = {}) {
    std::vector<std::string> argv_s = {"node", TALVENOR_SOURCE_DIR "/service/src/main.js"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
      failure_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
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

 private:
  pid_t pid_ = -1;
  std::string failure_;
  std::string base_url_, admin_url_, ca_file_;
};

}  // namespace talvenor::testing
