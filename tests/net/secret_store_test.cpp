/*
 * Checks three secret stores against one shared set of rules: one backed by files, one by the
 * desktop Secret Service over D-Bus, and one combining the two. The combined store prefers the
 * service, moves secrets out of files when it can, and falls back to files when the service is
 * unusable. TALVENOR_KEYRING selects which service tests run, and the others skip themselves.
 * Every store test works in a private temporary directory, while the service tests change the
 * session's login keyring and so need the bus that with_keyring.sh provides.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "net/secret_store.hpp"
#include "net/service_url.hpp"

namespace talvenor::net {
namespace {

namespace fs = std::filesystem;

// The Secret Service with_keyring.sh gave ("unlocked", "locked", "missing", "silent"), or "".
std::string keyring_mode() {
  const char* mode = std::getenv("TALVENOR_KEYRING");
  return mode ? mode : "";
}

// Returns a path that does not exist yet, so the store has to create the directory itself. The
// process id keeps parallel runs apart, and leftovers of an earlier run are removed.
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

// Uses the link-aware call, so a symbolic link left in place of a secret file would show its own
// mode and not its target's.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Folds the three outcomes of a read into one string: the error text, "none" for an absent key, or
// the value itself.
std::string text(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + fmt_account_error(r.error());
  return *r ? **r : "none";
}

// The behaviour every store shares; each implementation runs it.
void common_table(SecretStore& store) {
  // 128 characters is the longest key accepted; the list of illegal keys below starts with 129.
  // The table removes the keys it stores, so a caller can go on with the same store.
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
  // Removing a key that is already gone succeeds, so callers need not look it up first.
  EXPECT_TRUE(store.remove("talvenor-session:a"));
  EXPECT_TRUE(store.remove(key128));
  // Slashes and dots are refused because keys become file names, and with them a key could point
  // outside the directory. All three operations must refuse the same keys, even a read or a
  // removal that would change nothing.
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
  // The colons of the key turn into underscores in the file name.
  const fs::path file = dir / "vadaro_accounts_v1";
  EXPECT_EQ(read_file(file), "[1,2]");
  // Under a umask of 022 default creation would give 0755 and 0644, so these tighter modes must
  // come from the store itself.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // This key maps to the same file as the one with colons, so the value written here is read back
  // under the other spelling.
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
  // The planted link must be replaced, not followed: writing through it would have put "again"
  // into the victim file.
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir / "k"), "again");
  EXPECT_EQ(mode_of(dir / "k"), 0600u);
  // The temporary name is gone after a successful write, as it was renamed into place or removed.
  EXPECT_FALSE(fs::exists(dir / "k.new"));

  // The bytes ff fe are not valid UTF-8. Such a file must give an error, not "none", which would
  // read as a secret that was never stored.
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
  // The 200-character host alone exceeds the limit of 128. The key is shortened to exactly 128 and
  // still differs between s1 and s2, so shortening must spare the distinguishing part.
  const std::string long_key = refresh_token_key("https://" + std::string(200, 'h'), "s1");
  const std::string long_other = refresh_token_key("https://" + std::string(200, 'h'), "s2");
  EXPECT_EQ(long_key.size(), 128u);
  EXPECT_TRUE(check_secret_key(long_key));
  EXPECT_NE(long_key, long_other);
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no keyring is touched in other modes.
    if (keyring_mode() != "unlocked") GTEST_SKIP() << "runs under with_keyring.sh unlocked";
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

  // Writing to the file store directly imitates a secret left from a time without a service. The
  // first read through the combined store returns it, copies it into the service and deletes the
  // file.
  ASSERT_TRUE(files->set("refresh:x", "from-file"));
  EXPECT_EQ(text(store.get("refresh:x")), "from-file");
  EXPECT_FALSE(fs::exists(dir / "refresh_x"));
  EXPECT_EQ(text(service->get("refresh:x")), "from-file");

  ASSERT_TRUE(files->set("k2", "old"));
  // Storing through the combined store must also delete the old file, otherwise a later read could
  // bring "old" back over "new".
  ASSERT_TRUE(store.set("k2", "new"));
  EXPECT_FALSE(fs::exists(dir / "k2"));
  EXPECT_EQ(text(store.get("k2")), "new");
  ASSERT_TRUE(store.remove("k2"));
  EXPECT_EQ(text(service->get("k2")), "none");
  fs::remove_all(dir);
}

// GNOME Keyring's login keyring, locked or unlocked over the bus as a login or a screen lock
// does it: no prompt either way.
void set_login_keyring_locked(bool locked) {
  GError* error = nullptr;
  // Returns a reference that this function owns and releases at the end.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  constexpr const char* kService = "/org/freedesktop/secrets";
  constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
  // Gives back a reply the caller must release, or null after recording a test failure. The error
  // is cleared each time because GLib expects it to be null on entry to the next call.
  auto call = [&](const char* iface, const char* method, GVariant* args) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", kService, iface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return reply;
  };
  if (locked) {
    // The array format reads up to a null pointer, so the terminator is required.
    const char* paths[] = {kLogin, nullptr};
    if (GVariant* r = call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths)))
      g_variant_unref(r);
  } else if (GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                                     g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
    const char* session = nullptr;
    // The session path is borrowed from the reply, not copied, so the reply may be released only
    // after the unlock call has used it.
    g_variant_get(opened, "(v&o)", nullptr, &session);
    // with_keyring.sh's password.
    static constexpr char kPassword[] = "test-password";
    // The secret is a tuple of session, parameters, value and content type. A plain session needs
    // no parameters, hence the empty array. The size less one leaves out the terminating NUL,
    // which would otherwise count as part of the password.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
        "text/plain");
    if (GVariant* r =
            call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret)))
      g_variant_unref(r);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
}

// A Secret Service that takes no secret: the login keyring locked, no keyring at all, or a
// service that never answers. Every operation ends within its deadline, without a prompt, and
// the files serve instead.
class UnusableSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mode = keyring_mode();
    if (mode != "locked" && mode != "missing" && mode != "silent") {
      GTEST_SKIP() << "runs under with_keyring.sh locked, missing or silent";
    }
  }
  std::string mode;
};

TEST_F(UnusableSecretServiceTest, CombinedSecretStoreFallsBackToFilesWithinTheDeadline) {
  using namespace std::chrono_literals;
  const fs::path dir = fresh_dir("unusable");
  auto files = std::make_shared<FileSecretStore>(dir);
  // A one-second deadline keeps the silent mode short; the time check below covers the whole
  // shared table as well as the single calls.
  auto service = std::make_shared<SecretServiceStore>(SecretServiceOptions{.deadline = 1s});
  CombinedSecretStore store(service, files);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(store.set("talvenor-session:c", "tok"));
  EXPECT_EQ(read_file(dir / "talvenor-session_c"), "tok");
  EXPECT_EQ(mode_of(dir / "talvenor-session_c"), 0600u);
  EXPECT_EQ(text(store.get("talvenor-session:c")), "tok");
  common_table(store);
  // The combined store hides the service's failure by using files, so the service is called
  // directly to see its own error.
  auto direct = service->set("k", "v");
  ASSERT_FALSE(direct);
  // One wait of the deadline at most (a silent service is then left to rest), far below the
  // bus's own 25 s call time-out; a prompt would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // Locked and missing share one message, because each would need a prompt to go on; just the
  // silent service is reported as not answering.
  EXPECT_EQ(fmt_account_error(direct.error()),
            fmt::format("secret store: {}",
                        mode == "silent" ? kSecretServiceSilent : kSecretServiceWantsPrompt));
  if (mode == "locked") {
    // Unlocked, the keyring takes the file's secret at the next read.
    set_login_keyring_locked(false);
    EXPECT_EQ(text(store.get("talvenor-session:c")), "tok");
    EXPECT_FALSE(fs::exists(dir / "talvenor-session_c"));
    EXPECT_EQ(text(service->get("talvenor-session:c")), "tok");
    // A value stored while the keyring was locked again outranks the item it could not replace.
    set_login_keyring_locked(true);
    EXPECT_EQ(text(store.get("talvenor-session:c")), "none");  // the item stays locked away
    // With the keyring locked this goes to the file, while the keyring still holds the older "tok"
    // under the same key.
    ASSERT_TRUE(store.set("talvenor-session:c", "newer"));
    EXPECT_EQ(read_file(dir / "talvenor-session_c"), "newer");
    set_login_keyring_locked(false);
    // Two values now exist for one key. The file's wins, replaces the one in the keyring, and the
    // file is then deleted.
    EXPECT_EQ(text(store.get("talvenor-session:c")), "newer");
    EXPECT_EQ(text(service->get("talvenor-session:c")), "newer");
    EXPECT_FALSE(fs::exists(dir / "talvenor-session_c"));
    ASSERT_TRUE(store.remove("talvenor-session:c"));
  }
  fs::remove_all(dir);
}

// Without a session bus every secret stays in the files.
TEST(CombinedSecretStore, FallsBackToFilesWithoutABus) {
  if (!keyring_mode().empty()) GTEST_SKIP() << "a bus is given";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because changing the variable may invalidate the pointer that getenv returned.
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
  // The pointer still tells a variable that was unset from one that was empty, which the saved
  // string alone cannot, so the environment is put back exactly.
  if (bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::net
