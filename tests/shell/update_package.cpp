// The package the updater tests install: a program that says which process runs it, with
// which arguments and in which environment, then ends. The updater's restart must run it in the
// same process with the arguments and the environment the program was started with.
//
//   TALVENOR_TEST_PACKAGE_OUT=/tmp/ran update_package a b    # writes "<pid>\n<argv0>\na\nb\n"
//                                                            # and before it /tmp/ran.env, the
//                                                            # environment's entries each ended
//                                                            # by a NUL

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
  // Written aside and renamed, so the file appears whole.
  std::string part = std::string(out) + ".part";
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return 3;
  std::fprintf(f, "%d\n", static_cast<int>(getpid()));
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  if (std::fclose(f) != 0) return 4;
  return std::rename(part.c_str(), out) == 0 ? 0 : 5;
}
