#include "net/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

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

// A SecretService whose every prompt fails at once: a prompt (unlocking or creating a keyring)
// waits for a person who may not be there, and the files serve instead.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s",
              std::string(kSecretServiceWantsPrompt).c_str());
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s",
                          std::string(kSecretServiceWantsPrompt).c_str());
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void promptless_service_class_init(gpointer klass, gpointer) {
  auto* c = static_cast<SecretServiceClass*>(klass);
  c->prompt_sync = refuse_prompt_sync;
  c->prompt_async = refuse_prompt_async;
  c->prompt_finish = refuse_prompt_finish;
}

GType promptless_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "TalvenorPromptlessSecretService", sizeof(SecretServiceClass),
      promptless_service_class_init, sizeof(SecretService), nullptr, GTypeFlags{});
  return type;
}

// Where an async step leaves its result. Owned by the step, or leaked on purpose when the step
// is given up: its callback may still come, and must find it.
struct StepSlot {
  GAsyncResult* result = nullptr;
};

void on_step_done(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<StepSlot*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// One operation's run of libsecret calls: a main context of its own, the thread default while
// the call runs, iterated on the calling thread until each step ends. At the deadline the
// service is noted silent and the cancellable cancelled; a step that does not end even then is
// given up after as long again.
class DeadlineCall {
 public:
  DeadlineCall(std::chrono::milliseconds deadline, std::function<void()> on_silence)
      : on_silence_(std::move(on_silence)),
        context_(g_main_context_new()),
        cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    const auto ms =
        static_cast<guint>(std::max<std::chrono::milliseconds::rep>(1, deadline.count()));
    cancel_timer_ = add_timer(ms, [](gpointer self) -> gboolean {
      auto* call = static_cast<DeadlineCall*>(self);
      call->silent_ = true;
      call->on_silence_();
      g_cancellable_cancel(call->cancellable_);
      return G_SOURCE_REMOVE;
    });
    give_up_timer_ = add_timer(2 * ms, [](gpointer self) -> gboolean {
      static_cast<DeadlineCall*>(self)->given_up_ = true;
      return G_SOURCE_REMOVE;
    });
  }
  DeadlineCall(const DeadlineCall&) = delete;
  DeadlineCall& operator=(const DeadlineCall&) = delete;

  ~DeadlineCall() {
    g_source_destroy(cancel_timer_);
    g_source_unref(cancel_timer_);
    g_source_destroy(give_up_timer_);
    g_source_unref(give_up_timer_);
    // What the finished steps left behind (signal subscriptions ending, idle unrefs) runs now.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  // Runs start(cancellable, callback, data) and waits for its result (owned by the caller);
  // null when the step was given up.
  template <class Start>
  GAsyncResult* step(Start&& start) {
    auto* slot = new StepSlot;
    start(cancellable_, on_step_done, slot);
    while (slot->result == nullptr && !given_up_) g_main_context_iteration(context_, TRUE);
    if (slot->result == nullptr) return nullptr;  // the slot stays for the late callback
    GAsyncResult* result = slot->result;
    delete slot;
    return result;
  }

  // True once the deadline passed: the service left the call unanswered.
  bool silent() const { return silent_; }

 private:
  GSource* add_timer(guint ms, GSourceFunc fn) {
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(timer, fn, this, nullptr);
    g_source_attach(timer, context_);
    return timer;
  }

  std::function<void()> on_silence_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* cancel_timer_ = nullptr;
  GSource* give_up_timer_ = nullptr;
  bool silent_ = false;
  bool given_up_ = false;
};

// Owns a GObject reference.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* q) : p(q) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p) g_object_unref(p);
  }
};

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& key)
      : table(secret_attributes_build(secret_schema(), "key", key.c_str(), nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

// The failure of a call: a silent service, or libsecret's own error.
AccountError call_error(const DeadlineCall& call, GError* error) {
  if (call.silent()) {
    g_clear_error(&error);
    return secret_store_text_error(kSecretServiceSilent);
  }
  return from_gerror(error);
}

// A fresh service object per call: its proxy belongs to the call's main context.
Result<SecretService*> open_service(DeadlineCall& call) {
  GRef<GAsyncResult> opened(call.step([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_open(promptless_service_type(), nullptr, SECRET_SERVICE_NONE, c, cb, d);
  }));
  if (!opened.p) return std::unexpected(call_error(call, nullptr));
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(opened.p, &error);
  if (service == nullptr) return std::unexpected(call_error(call, error));
  return service;
}

}  // namespace

std::optional<AccountError> SecretServiceStore::resting() const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  if (std::chrono::nanoseconds(silent_until_ns_.load()) > now) {
    return secret_store_text_error(kSecretServiceSilent);
  }
  return std::nullopt;
}

void SecretServiceStore::note_silence() {
  const auto until =
      std::chrono::steady_clock::now().time_since_epoch() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.rest_after_silence);
  silent_until_ns_.store(until.count());
  common::log_event(common::LogLevel::Warn, "net::secrets",
                    "the Secret Service did not answer in time");
}

// The opening every operation shares: the key checked, no call while the service rests after a
// silence, and the service opened under the operation's deadline; body then takes its own step.
template <class T, class Body>
Result<T> SecretServiceStore::with_service(std::string_view key, Body body) {
  if (auto ok = check_secret_key(key); !ok) return std::unexpected(ok.error());
  if (auto rest = resting()) return std::unexpected(*rest);
  DeadlineCall call(options_.deadline, [this] { note_silence(); });
  auto service = open_service(call);
  if (!service) return std::unexpected(service.error());
  GRef<SecretService> owned(*service);
  return body(call, owned.p);
}

Result<std::optional<std::string>> SecretServiceStore::get(std::string_view key) {
  using Out = std::optional<std::string>;
  return with_service<Out>(key, [&](DeadlineCall& call, SecretService* service) -> Result<Out> {
    Attributes attributes{std::string(key)};
    GRef<GAsyncResult> done(call.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_service_lookup(service, secret_schema(), attributes.table, c, cb, d);
    }));
    GError* error = nullptr;
    SecretValue* value = done.p ? secret_service_lookup_finish(service, done.p, &error) : nullptr;
    if (!done.p || error != nullptr) return std::unexpected(call_error(call, error));
    if (value == nullptr) return std::nullopt;
    const gchar* text = secret_value_get_text(value);
    Out out;
    if (text != nullptr) out = std::string(text);
    secret_value_unref(value);
    if (!out) return std::unexpected(secret_store_text_error("stream did not contain valid UTF-8"));
    return out;
  });
}

Result<void> SecretServiceStore::set(std::string_view key, std::string_view value) {
  return with_service<void>(key, [&](DeadlineCall& call, SecretService* service) -> Result<void> {
    const std::string k(key);
    const std::string label = "Talvenor " + k;
    Attributes attributes{k};
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GRef<GAsyncResult> done(call.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_service_store(service, secret_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                           label.c_str(), secret, c, cb, d);
    }));
    secret_value_unref(secret);
    GError* error = nullptr;
    const gboolean stored = done.p ? secret_service_store_finish(service, done.p, &error) : FALSE;
    if (!stored) return std::unexpected(call_error(call, error));
    return {};
  });
}

Result<void> SecretServiceStore::remove(std::string_view key) {
  return with_service<void>(key, [&](DeadlineCall& call, SecretService* service) -> Result<void> {
    Attributes attributes{std::string(key)};
    GRef<GAsyncResult> done(call.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_service_clear(service, secret_schema(), attributes.table, c, cb, d);
    }));
    GError* error = nullptr;
    // False without an error: nothing was stored under the key.
    if (done.p) secret_service_clear_finish(service, done.p, &error);
    if (!done.p || error != nullptr) return std::unexpected(call_error(call, error));
    return {};
  });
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
  // A file outranks an item: a store that fell back to the files left any older item in place
  // (a locked keyring), and one that reached the Secret Service removed the file.
  auto file = files_->get(key);
  if (file && *file) {
    // The Secret Service takes a file's secret as soon as it works.
    if (service_->set(key, **file)) {
      auto back = service_->get(key);
      if (back && *back == *file) {
        note_holder(1);
        if (auto gone = files_->remove(key); !gone) {
          common::log_event(common::LogLevel::Warn, "net::secrets", "moved secret file not removed",
                            {{"error", fmt_account_error(gone.error())}});
        }
      }
    }
    return file;
  }
  // A Secret Service that cannot answer holds nothing this store can use.
  auto held = service_->get(key);
  if (held && *held) return held;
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

std::shared_ptr<SecretStore> make_secret_store(const std::filesystem::path& dir,
                                               SecretServiceOptions options) {
  return std::make_shared<CombinedSecretStore>(std::make_shared<SecretServiceStore>(options),
                                               std::make_shared<FileSecretStore>(dir));
}

}  // namespace talvenor::net
