#pragma once
// Starts a peer program (the reference service, the OpenID provider, a DNS server) as a child
// that dies with the test. The kernel sends the child SIGTERM when the thread that started it
// ends, so a test that crashes, aborts or is killed leaves no server behind still holding
// ctest's output pipe (ctest would wait for it forever). Start peers from a thread that lives as
// long as they do: the test's own thread, a fixture's set-up.
//
//   int out[2]; pipe2(out, O_CLOEXEC);
//   pid_t pid = spawn_dying_with_parent({"node", "main.js"}, out[1], -1);  // stderr inherited

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace talvenor::testing {

// Runs `argv` (looked up on PATH) with its stdout and stderr on the given descriptors (-1 keeps
// the test's own). Returns the child's pid, or -1 when it could not be forked; a program that
// cannot be run ends the child with status 127.
inline pid_t spawn_dying_with_parent(std::vector<std::string> argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here: the test process has other threads.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace talvenor::testing
