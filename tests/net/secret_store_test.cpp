#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "net/secret_store.hpp"
#include "net/service_url.hpp"

namespace talvenor::net {
namespace {

namespace fs = std::filesystem;

bool keyring_given() { return std::getenv("TALVENOR_KEYRING") != nullptr; }

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("secrets-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string text(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + fmt_account_error(r.error());
  return *r ? **r : "none";
}

// The behaviour every store shares; each implementation runs it.
void common_table(SecretStore& store) {
  const std::string key128(128, 'k');
  EXPECT_EQ(text(store.get("talvenor-session:never")), "none");
  ASSERT_TRUE(store.set("talvenor-session:a", "tok\xc3\xa9n"));
  EXPECT_EQ(text(store.get("talvenor-session:a")), "tok\xc3\xa9n");
  ASSERT_TRUE(store.set("talvenor-session:a", "second"));
  EXPECT_EQ(text(store.get("talvenor-session:a")), "second");
  ASSERT_TRUE(store.set(key128, "long key"));
  EXPECT_EQ(text(store.get(key128)), "long key");
  ASSERT_TRUE(store.remove("talvenor-session:a"));
  EXPECT_EQ(text(store.get("talvenor-session:a")), "none");
  EXPECT_TRUE(store.remove("talvenor-session:a"));
  EXPECT_TRUE(store.remove(key128));
  for (std::string bad : {std::string(129, 'k'), std::string(), std::string("a/b"),
                          std::string("a.b"), std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_EQ(text(store.get(bad)), "error: secret store: illegal secret key") << bad;
    auto set = store.set(bad, "v");
    ASSERT_FALSE(set);
    EXPECT_EQ(fmt_account_error(set.error()), "secret store: illegal secret key");
    EXPECT_FALSE(store.remove(bad));
  }
}

TEST(FileSecretStore, SharedTable) {
  FileSecretStore store(fresh_dir("table"));
  common_table(store);
}

TEST(FileSecretStore, ExactBytesAndModes) {
  const fs::path dir = fresh_dir("modes");
  FileSecretStore store(dir);
  EXPECT_EQ(text(store.get("vadaro:accounts:v1")), "none");  // no directory yet
  ::umask(022);
  ASSERT_TRUE(store.set("vadaro:accounts:v1", "[1,2]"));
  const fs::path file = dir / "vadaro_accounts_v1";
  EXPECT_EQ(read_file(file), "[1,2]");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(store.set("vadaro_accounts_v1", "[3]"));
  EXPECT_EQ(text(store.get("vadaro:accounts:v1")), "[3]");

  // A stale ".new" with a loose mode, or a link planted there, is not written through.
  std::ofstream(dir / "k.new") << "stale";
  ::chmod((dir / "k.new").c_str(), 0644);
  ASSERT_TRUE(store.set("k", "fresh"));
  EXPECT_EQ(mode_of(dir / "k"), 0600u);
  EXPECT_EQ(read_file(dir / "k"), "fresh");
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "k.new");
  ASSERT_TRUE(store.set("k", "again"));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir / "k"), "again");
  EXPECT_EQ(mode_of(dir / "k"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "k.new"));

  std::ofstream(dir / "bad") << "\xff\xfe";
  EXPECT_TRUE(text(store.get("bad")).starts_with("error: secret store: "))
      << text(store.get("bad"));
  fs::remove_all(dir);
}

TEST(FileSecretStore, RefreshTokenKeys) {
  const std::string a = refresh_token_key("https://a.b/c", "u|1@x");
  EXPECT_TRUE(a.starts_with("refresh:a_b_c:u_1_x:")) << a;
  EXPECT_TRUE(check_secret_key(a));
  // Labels alike, identities apart.
  EXPECT_NE(refresh_token_key("https://a.b/c", "s"), refresh_token_key("https://a.b.c", "s"));
  EXPECT_NE(refresh_token_key("https://a.b", "c:s"), refresh_token_key("https://a.b:c", "s"));
  EXPECT_EQ(refresh_token_key("https://a.b/c", "s"), refresh_token_key("https://a.b/c", "s"));
  EXPECT_TRUE(refresh_token_key("http://h", "s").starts_with("refresh:h:s:"));
  const std::string long_key = refresh_token_key("https://" + std::string(200, 'h'), "s1");
  const std::string long_other = refresh_token_key("https://" + std::string(200, 'h'), "s2");
  EXPECT_EQ(long_key.size(), 128u);
  EXPECT_TRUE(check_secret_key(long_key));
  EXPECT_NE(long_key, long_other);
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keyring_given()) GTEST_SKIP() << "runs under with_keyring.sh";
  }
};

TEST_F(SecretServiceTest, SharedTable) {
  SecretServiceStore store;
  common_table(store);
}

TEST_F(SecretServiceTest, CombinedSecretStoreMovesFileSecretsIn) {
  const fs::path dir = fresh_dir("combined");
  auto files = std::make_shared<FileSecretStore>(dir);
  auto service = std::make_shared<SecretServiceStore>();
  CombinedSecretStore store(service, files);
  common_table(store);

  ASSERT_TRUE(files->set("refresh:x", "from-file"));
  EXPECT_EQ(text(store.get("refresh:x")), "from-file");
  EXPECT_FALSE(fs::exists(dir / "refresh_x"));
  EXPECT_EQ(text(service->get("refresh:x")), "from-file");

  ASSERT_TRUE(files->set("k2", "old"));
  ASSERT_TRUE(store.set("k2", "new"));
  EXPECT_FALSE(fs::exists(dir / "k2"));
  EXPECT_EQ(text(store.get("k2")), "new");
  ASSERT_TRUE(store.remove("k2"));
  EXPECT_EQ(text(service->get("k2")), "none");
  fs::remove_all(dir);
}

// Without a session bus every secret stays in the files.
TEST(CombinedSecretStore, FallsBackToFilesWithoutABus) {
  if (keyring_given()) GTEST_SKIP() << "a bus is given";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = bus ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const fs::path dir = fresh_dir("nobus");
  auto files = std::make_shared<FileSecretStore>(dir);
  CombinedSecretStore store(std::make_shared<SecretServiceStore>(), files);
  common_table(store);
  ASSERT_TRUE(store.set("talvenor-session:b", "v"));
  EXPECT_EQ(read_file(dir / "talvenor-session_b"), "v");
  EXPECT_EQ(text(store.get("talvenor-session:b")), "v");
  ASSERT_TRUE(store.remove("talvenor-session:b"));
  EXPECT_FALSE(fs::exists(dir / "talvenor-session_b"));
  if (bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::net
