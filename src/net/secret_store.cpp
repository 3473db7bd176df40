#include "net/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>

#include "common/log.hpp"
#include "common/unicode.hpp"
#include "net/encoding.hpp"

namespace talvenor::net {
namespace {

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

// Closes on every path once opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> fsync_dir(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || ::fsync(d.fd) != 0) return std::unexpected(secret_store_error(last_os_error()));
  return {};
}

}  // namespace

Result<void> check_secret_key(std::string_view key) {
  if (key.empty() || key.size() > 128) {
    return std::unexpected(secret_store_text_error(kIllegalSecretKey));
  }
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) return std::unexpected(secret_store_text_error(kIllegalSecretKey));
  }
  return {};
}

std::string refresh_token_key(std::string_view issuer_url, std::string_view sub) {
  std::string_view rest = issuer_url;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  std::string readable = fmt::format("refresh:{}:{}", sanitize_label(rest), sanitize_label(sub));
  // The pair is hashed with the issuer's length in front, so no two pairs give one input.
  const std::string exact = fmt::format("{}:{}{}", issuer_url.size(), issuer_url, sub);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(exact.data(), exact.size(), digest, &len, EVP_sha256(), nullptr);
  constexpr std::size_t kHexDigits = 32;
  readable.resize(std::min(readable.size(), 128 - kHexDigits - 1));
  readable.push_back(':');
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kHexDigits / 2; ++i) {
    readable.push_back(kHex[digest[i] >> 4]);
    readable.push_back(kHex[digest[i] & 15]);
  }
  return readable;
}

std::filesystem::path FileSecretStore::file_of(std::string_view key) const {
  std::string name(key);
  for (char& c : name)
    if (c == ':') c = '_';
  return dir_ / name;
}

Result<std::optional<std::string>> FileSecretStore::get(std::string_view key) {
  if (auto ok = check_secret_key(key); !ok) return std::unexpected(ok.error());
  Fd f{::open(file_of(key).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(secret_store_error(last_os_error()));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(secret_store_error(last_os_error()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!common::is_valid_utf8(out)) {
    return std::unexpected(secret_store_text_error("stream did not contain valid UTF-8"));
  }
  return out;
}

Result<void> FileSecretStore::set(std::string_view key, std::string_view value) {
  if (auto ok = check_secret_key(key); !ok) return ok;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(secret_store_error(ec));
  if (::chmod(dir_.c_str(), 0700) != 0) return std::unexpected(secret_store_error(last_os_error()));
  const std::filesystem::path target = file_of(key);
  std::filesystem::path temp = target;
  temp += ".new";
  // A stale ".new" (or a link planted in its place) is removed, never written through.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(secret_store_error(last_os_error()));
  }
  Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0 || ::fchmod(f.fd, 0600) != 0) {
    return std::unexpected(secret_store_error(last_os_error()));
  }
  std::size_t done = 0;
  while (done < value.size()) {
    ssize_t n = ::write(f.fd, value.data() + done, value.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(secret_store_error(last_os_error()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return std::unexpected(secret_store_error(last_os_error()));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(secret_store_error(last_os_error()));
  }
  return fsync_dir(dir_);
}

Result<void> FileSecretStore::remove(std::string_view key) {
  if (auto ok = check_secret_key(key); !ok) return ok;
  if (::unlink(file_of(key).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(secret_store_error(last_os_error()));
  }
  return {};
}

namespace {

const SecretSchema* secret_schema() {
  static const SecretSchema schema = {
      "com.talvenor.Desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

AccountError from_gerror(GError* error) {
  AccountError e =
      secret_store_text_error(error && error->message ? error->message : "Secret Service failed");
  g_clear_error(&error);
  return e;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::get(std::string_view key) {
  if (auto ok = check_secret_key(key); !ok) return std::unexpected(ok.error());
  const std::string k(key);
  GError* error = nullptr;
  gchar* value =
      secret_password_lookup_sync(secret_schema(), nullptr, &error, "key", k.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(from_gerror(error));
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

Result<void> SecretServiceStore::set(std::string_view key, std::string_view value) {
  if (auto ok = check_secret_key(key); !ok) return ok;
  const std::string k(key);
  const std::string v(value);
  const std::string label = "Talvenor " + k;
  GError* error = nullptr;
  gboolean stored =
      secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 v.c_str(), nullptr, &error, "key", k.c_str(), nullptr);
  if (error != nullptr || !stored) return std::unexpected(from_gerror(error));
  return {};
}

Result<void> SecretServiceStore::remove(std::string_view key) {
  if (auto ok = check_secret_key(key); !ok) return ok;
  const std::string k(key);
  GError* error = nullptr;
  secret_password_clear_sync(secret_schema(), nullptr, &error, "key", k.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(from_gerror(error));
  return {};
}

void CombinedSecretStore::note_holder(int holder) {
  if (logged_holder_.exchange(holder) == holder) return;
  common::log_event(common::LogLevel::Info, "net::secrets",
                    holder == 1
                        ? "new secrets are kept in the Secret Service"
                        : "new secrets are kept in files: the Secret Service is unavailable");
}

Result<std::optional<std::string>> CombinedSecretStore::get(std::string_view key) {
  if (auto ok = check_secret_key(key); !ok) return std::unexpected(ok.error());
  auto held = service_->get(key);
  if (held && *held) return held;
  auto file = files_->get(key);
  if (!file || !*file || !held) return file;
  // The Secret Service answered: move the file's secret into it.
  if (service_->set(key, **file)) {
    auto back = service_->get(key);
    if (back && *back == *file) {
      if (auto gone = files_->remove(key); !gone) {
        common::log_event(common::LogLevel::Warn, "net::secrets", "moved secret file not removed",
                          {{"error", fmt_account_error(gone.error())}});
      }
    }
  }
  return file;
}

Result<void> CombinedSecretStore::set(std::string_view key, std::string_view value) {
  if (auto ok = check_secret_key(key); !ok) return ok;
  if (service_->set(key, value)) {
    note_holder(1);
    // An older copy in a file would outlive the new value in plain text.
    return files_->remove(key);
  }
  note_holder(2);
  return files_->set(key, value);
}

Result<void> CombinedSecretStore::remove(std::string_view key) {
  if (auto ok = check_secret_key(key); !ok) return ok;
  auto in_service = service_->remove(key);
  auto in_files = files_->remove(key);
  if (!in_files) return in_files;
  // A Secret Service that cannot be reached holds nothing to remove.
  if (!in_service && service_->get(key)) return in_service;
  return {};
}

std::shared_ptr<SecretStore> make_secret_store(const std::filesystem::path& dir) {
  return std::make_shared<CombinedSecretStore>(std::make_shared<SecretServiceStore>(),
                                               std::make_shared<FileSecretStore>(dir));
}

}  // namespace talvenor::net
