// The package the updater tests install: a program that says which process runs it, with
// which arguments and in which environment, then ends. The updater's restart must run it in the
// same process with the arguments and the environment the program was started with.
//
//   TALVENOR_TEST_PACKAGE_OUT=/tmp/ran update_package a b    # writes "<pid>\n<argv0>\na\nb\n"
//                                                            # and before it /tmp/ran.env, the
//                                                            # environment's entries each ended
//                                                            # by a NUL, and /tmp/ran.fds, what
//                                                            # each descriptor it holds names

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("TALVENOR_TEST_PACKAGE_OUT");
  if (!out) return 2;
  std::FILE* env = std::fopen((std::string(out) + ".env").c_str(), "w");
  if (!env) return 3;
  for (char** e = environ; *e; ++e) std::fprintf(env, "%s%c", *e, '\0');
  if (std::fclose(env) != 0) return 4;
  // The descriptors this process was handed, one a line: "<fd> <what it names>".
  std::FILE* fds = std::fopen((std::string(out) + ".fds").c_str(), "w");
  if (!fds) return 3;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 3;
  const int listing = ::dirfd(dir);
  const int mine = ::fileno(fds);
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const int fd = std::atoi(d->d_name);
    if (fd == listing || fd == mine) continue;
    char target[4096];
    const ssize_t n = ::readlink((std::string("/proc/self/fd/") + d->d_name).c_str(), target,
                                 sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    std::fprintf(fds, "%d %s\n", fd, target);
  }
  ::closedir(dir);
  if (std::fclose(fds) != 0) return 4;
  // Written aside and renamed, so the file appears whole.
  std::string part = std::string(out) + ".part";
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return 3;
  std::fprintf(f, "%d\n", static_cast<int>(getpid()));
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  if (std::fclose(f) != 0) return 4;
  return std::rename(part.c_str(), out) == 0 ? 0 : 5;
}
