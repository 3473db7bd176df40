// Any text typed into a search: the two search texts built from it stay well-formed, and neither
// search fails. The text is also stored as a message body and a user name when it is UTF-8, so
// the index meets it too.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/unicode.hpp"
#include "store/store.hpp"

namespace {

using namespace talvenor;

store::SqliteStore& shared_store() {
  static std::optional<store::SqliteStore> s = [] {
    auto opened = store::open_store_memory();
    if (!opened) std::abort();
    return std::optional<store::SqliteStore>(std::move(*opened));
  }();
  return *s;
}

model::Message message_with(std::string_view body) {
  model::Message m;
  m.channel.bytes[0] = 0xca;
  m.seq = 1;
  m.author_kind = model::AuthorKind::User;
  m.body = std::string(body);
  return m;
}

model::User user_with(std::string_view name) {
  model::User u;
  u.id.bytes[0] = 0x55;
  u.display_name = std::string(name);
  u.email = std::string(name);
  return u;
}

void check_terms(std::string_view query) {
  auto match = store::fts_query(query);
  if (!match) return;
  if (!common::is_valid_utf8(*match)) std::abort();
  std::size_t terms = 0;
  for (char c : *match) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
    if (c == '*') ++terms;
  }
  if (terms == 0 || terms > store::kMaxSearchTerms) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_terms(text);
  if (store::clean_user_query(text).size() > store::kMaxUserQueryBytes) std::abort();

  auto& s = shared_store();
  if (common::is_valid_utf8(text)) {
    std::vector<store::StoreWrite> batch;
    batch.push_back(store::put_message(message_with(text)));
    batch.push_back(store::PutUsers{{user_with(text)}});
    if (!s.apply_writes(std::move(batch))) std::abort();
  }
  if (!s.search_messages(text, 5)) std::abort();
  if (!s.search_users(text, 5)) std::abort();
  return 0;
}
