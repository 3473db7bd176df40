// A test process that dies without running a destructor must not leave its reference service
// behind: the service would keep ctest's output pipe open and ctest would wait for it forever.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/reference_service.hpp"

namespace talvenor::testing {
namespace {

TEST(PeerLifetime, TheServiceOfACrashedTestEndsAndReleasesItsOutput) {
  // Stands for ctest's pipe: the service writes its errors into it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::dup2(pipe_fds[1], 2);
    auto* svc = new ReferenceService({"--seed", "none"});
    const pid_t started = svc->ok() ? svc->pid() : -1;
    (void)::write(ready[1], &started, sizeof started);
    ::kill(::getpid(), SIGKILL);  // a crash: no destructor runs
  }
  ::close(pipe_fds[1]);
  ::close(ready[1]);
  pid_t service = -1;
  ASSERT_EQ(::read(ready[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
  ::close(ready[0]);
  ASSERT_GT(service, 0) << "the service did not start";
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The pipe ends once every process that could write into it is gone.
  pollfd p{pipe_fds[0], POLLIN, 0};
  bool ended = false;
  for (;;) {
    if (::poll(&p, 1, 30'000) <= 0) break;  // a generous bound, never reached when it works
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
  }
  ::close(pipe_fds[0]);
  EXPECT_TRUE(ended) << "the service outlived the test that started it";
  if (!ended) ::kill(service, SIGKILL);
}

}  // namespace
}  // namespace talvenor::testing
