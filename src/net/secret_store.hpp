#pragma once
// Where the core keeps its secrets (session and refresh tokens, guest device secrets, two small
// indexes): the freedesktop Secret Service (GNOME Keyring, KWallet) when a store into it works,
// and otherwise one 0600 file per key in a 0700 directory. The core sees only SecretStore.
//
//   auto store = make_secret_store(data_dir / "secrets");
//   auto ok = store->set("talvenor-session:" + id, token);
//   auto token = store->get("talvenor-session:" + id);   // none when never set
//
// Operations block (file system or D-Bus); run them off the core's event loop when that
// matters. A Secret Service call never waits past its deadline (a few seconds), and never for a
// prompt: a locked keyring, a missing default keyring or a service that does not answer all count
// as no Secret Service. Implementations are shared between threads. No value is ever logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/account_error.hpp"

namespace talvenor::net {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when nothing is stored under the key.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  virtual Result<void> set(std::string_view key, std::string_view value) = 0;
  // Removing a key that was never set succeeds.
  virtual Result<void> remove(std::string_view key) = 0;
};

inline constexpr std::string_view kIllegalSecretKey = "illegal secret key";

// 1 to 128 bytes of ASCII letters, digits, "-", ":" and "_"; else SecretStore "illegal secret key".
Result<void> check_secret_key(std::string_view key);

// The key of an account's refresh token: "refresh:", the issuer without its scheme and the
// subject made into labels, then 32 hex digits of the SHA-256 of the exact pair, so that two
// identities never share a key however alike their labels are.
std::string refresh_token_key(std::string_view issuer_url, std::string_view sub);

// One file per key (every ":" of the key written as "_"), holding exactly the value's bytes.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  std::filesystem::path file_of(std::string_view key) const;

 private:
  std::filesystem::path dir_;
};

struct SecretServiceOptions {
  // How long one operation may wait for the Secret Service before it fails.
  std::chrono::milliseconds deadline{5000};
  // After an operation the service left unanswered, operations fail at once for this long
  // rather than each waiting out its deadline again.
  std::chrono::milliseconds rest_after_silence{60000};
};

inline constexpr std::string_view kSecretServiceSilent = "the Secret Service did not answer";
inline constexpr std::string_view kSecretServiceWantsPrompt =
    "the Secret Service asks for a prompt (the keyring is locked or missing)";

// The Secret Service on the session bus, through libsecret; items in the default collection.
// Each operation runs libsecret asynchronously in a main context of its own on the calling
// thread (any thread, the GTK one included), cut off at the deadline; a prompt the service asks
// for is refused, never shown.
class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options = {}) : options_(options) {}
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;

 private:
  template <class T, class Body>
  Result<T> with_service(std::string_view key, Body body);
  std::optional<AccountError> resting() const;
  void note_silence();
  SecretServiceOptions options_;
  std::atomic<std::int64_t> silent_until_ns_{0};  // steady clock
};

// Stores into the Secret Service and falls back to the files only when that store fails. A file
// is newer than any item under its key (a store into the Secret Service removes the file), so
// reads take the file first and the Secret Service after. A file secret read while the Secret
// Service works is moved into it: the file goes only once the stored value reads back the same.
class CombinedSecretStore final : public SecretStore {
 public:
  CombinedSecretStore(std::shared_ptr<SecretStore> service, std::shared_ptr<SecretStore> files)
      : service_(std::move(service)), files_(std::move(files)) {}
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;

 private:
  void note_holder(int holder);
  std::shared_ptr<SecretStore> service_;
  std::shared_ptr<SecretStore> files_;
  std::atomic<int> logged_holder_{0};
};

std::shared_ptr<SecretStore> make_secret_store(const std::filesystem::path& dir,
                                               SecretServiceOptions options = {});

}  // namespace talvenor::net
