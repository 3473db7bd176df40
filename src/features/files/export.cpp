#include "features/files/export.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "engine/rest.hpp"
#include "features/channels/details.hpp"
#include "features/files/blocking.hpp"
#include "features/files/progress.hpp"
#include "features/files/temp_file.hpp"
#include "manager/accounts.hpp"

namespace talvenor::features::files {
namespace {

namespace asio = boost::asio;
using state::CoreError;

// A document piece this big goes to the file: few writes, and only one piece is ever held.
constexpr std::size_t kDocumentPiece = std::size_t{1} << 20;

// The value tree of a message's compact JSON (which puts its keys in byte order).
codec::JsonValue message_value(const model::Message& m) {
  std::string compact;
  codec::write_json_record(m, compact);
  // Our own compact text always reads back.
  return codec::parse_json_value(compact).value_or(codec::JsonValue{});
}

// Room for the whole limit at once: only address space until written into, and the text is
// never copied to a bigger block (each move touched every page anew). The block is asked to be
// backed by large pages: a fault per 4 KiB page of new text cost as much as writing it.
void reserve_compact(std::string& compact) {
  compact.reserve(kExportByteLimit);
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(compact.data());
  const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t last = (begin + compact.capacity()) & ~(kLarge - 1);
  // Only a hint: without it the pages are small.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Appends the message's compact JSON to the state's text and notes where it sits.
void keep_compact(const model::Message& m, ExportState& state) {
  const std::size_t offset = state.compact.size();
  codec::write_json_record(m, state.compact);
  state.messages.push_back(ExportedMessage{m.seq, offset, state.compact.size() - offset});
}

template <class T>
void sort_by_seq(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.seq < b.seq; });
  auto same = [](const T& a, const T& b) { return a.seq == b.seq; };
  items.erase(std::unique(items.begin(), items.end(), same), items.end());
}

// Lays out compact JSON that our own writer made as the pretty writer lays out the value tree
// read from it: the keys of every object in byte order, two spaces per level, ": " after a key,
// "[]" and "{}" when empty. Strings and numbers are copied as they stand, since both forms
// escape and print them alike; the text has no whitespace, and its keys are field names that
// need no escape, so their bytes sort as the names do.
class PrettyLayout {
 public:
  explicit PrettyLayout(std::string& out) : out_(out) {}

  // `json` is exactly one value; `depth` is the level it starts at.
  void value(std::string_view json, std::size_t depth) {
    switch (json.front()) {
      case '{':
        object(json, depth);
        return;
      case '[':
        array(json, depth);
        return;
      default:
        out_.append(json);
    }
  }

 private:
  struct Member {
    std::string_view key;  // without its quotes
    std::string_view value;
  };

  void object(std::string_view json, std::size_t depth) {
    if (json.size() == 2) {
      out_.append("{}");
      return;
    }
    const std::size_t first = members_.size();
    for (std::size_t at = 1; json[at] != '}';) {
      const std::size_t key_end = string_end(json, at);
      const std::size_t value_end = value_end_at(json, key_end + 1);
      members_.push_back(Member{json.substr(at + 1, key_end - at - 2),
                                json.substr(key_end + 1, value_end - key_end - 1)});
      at = value_end + (json[value_end] == ',');
    }
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    out_.push_back('{');
    // By index: the members of nested objects grow the same vector.
    for (std::size_t i = first; i < members_.size(); ++i) {
      const Member m = members_[i];
      if (i != first) out_.push_back(',');
      newline(depth + 1);
      out_.push_back('"');
      out_.append(m.key);
      out_.append("\": ");
      value(m.value, depth + 1);
    }
    members_.resize(first);
    newline(depth);
    out_.push_back('}');
  }

  void array(std::string_view json, std::size_t depth) {
    if (json.size() == 2) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    for (std::size_t at = 1; json[at] != ']';) {
      if (at != 1) out_.push_back(',');
      const std::size_t end = value_end_at(json, at);
      newline(depth + 1);
      value(json.substr(at, end - at), depth + 1);
      at = end + (json[end] == ',');
    }
    newline(depth);
    out_.push_back(']');
  }

  void newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }

  // Just past the closing quote of the string whose opening quote is at `at`.
  static std::size_t string_end(std::string_view json, std::size_t at) {
    for (std::size_t from = at + 1;;) {
      const auto* q = static_cast<const char*>(
          std::memchr(json.data() + from, '"', json.size() - from));
      const auto quote = static_cast<std::size_t>(q - json.data());
      // Escaped only after an odd run of backslashes; the opening quote ends any run.
      std::size_t slashes = 0;
      while (json[quote - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return quote + 1;
      from = quote + 1;
    }
  }

  // Just past the value that starts at `at`.
  static std::size_t value_end_at(std::string_view json, std::size_t at) {
    const char c = json[at];
    if (c == '"') return string_end(json, at);
    if (c != '{' && c != '[') {
      const std::size_t end = json.find_first_of(",]}", at);
      return end == std::string_view::npos ? json.size() : end;
    }
    std::size_t open = 0;
    for (std::size_t i = at;;) {
      switch (json[i]) {
        case '"':
          i = string_end(json, i);
          continue;
        case '{':
        case '[':
          ++open;
          break;
        case '}':
        case ']':
          if (--open == 0) return i + 1;
          break;
        default:
          break;
      }
      ++i;
    }
  }

  std::string& out_;
  std::vector<Member> members_;  // of the objects being laid out, innermost last
};

// Forms the document in `out`, handing it to `drain` (which empties it) whenever it holds a
// piece of at least `piece` bytes; what is left at the end stays in `out`. Answers the first
// failure of drain.
template <class Drain>
std::expected<void, std::string> form_document(const model::rest::ChannelDetailsView& channel,
                                               common::Timestamp exported_at,
                                               const ExportState& state, std::size_t piece,
                                               std::string& out, Drain& drain) {
  // Keys in byte order, written as they come.
  codec::JsonWriter w(out, 2);
  w.begin_object();
  w.key("channel");
  codec::write_json_tree(w, model::rest::channel_details_to_value(channel));
  w.key("exported_at");
  w.string(common::to_string(exported_at));
  w.key("files");
  w.string(kExportFilesNote);
  w.key("format");
  w.string(kExportFormat);
  w.key("messages");
  w.begin_array();
  PrettyLayout layout(out);
  for (const auto& m : state.messages) {
    // Places the writer before an element (comma, line break, indent); the element itself is
    // the message's compact text laid out at the array's inner level.
    w.raw({});
    layout.value(std::string_view(state.compact).substr(m.offset, m.size), 2);
    if (out.size() >= piece) {
      if (auto ok = drain(out); !ok) return ok;
    }
  }
  w.end_array();
  w.end_object();
  return {};
}

state::IpcError ipc(const CoreError& e) { return state::to_ipc_error(e); }

asio::awaitable<std::expected<void, std::string>> save_job(
    std::filesystem::path target, model::rest::ChannelDetailsView details,
    common::Timestamp exported_at, ExportState state) {
  co_return save_export_document(target, details, exported_at, state);
}

// Replies of one thread, oldest first, `after` moving forward.
asio::awaitable<state::Result<void>> collect_thread(const engine::ApiClient& api,
                                                    const common::Uuid& channel,
                                                    std::uint64_t root, ExportState& state,
                                                    Progress& progress) {
  state.after.reset();
  for (;;) {
    std::string path = fmt::format("/channels/{}/threads/{}?limit={}", common::to_string(channel),
                                   root, kExportPage);
    if (state.after) path += fmt::format("&after={}", *state.after);
    auto page = co_await engine::get_json<model::rest::ThreadPage>(api, std::move(path));
    if (!page) co_return std::unexpected(std::move(page).error());
    std::optional<std::uint64_t> last;
    if (!page->replies.empty()) last = page->replies.back().seq;
    if (page->has_more && (!last || (state.after && *last <= *state.after)))
      co_return std::unexpected(CoreError::invalid(kThreadStuck));
    for (const auto& reply : page->replies) {
      if (auto ok = export_channel_json(reply, state); !ok) co_return ok;
      progress.advance(1);
    }
    if (!page->has_more) co_return state::Result<void>{};
    state.after = last;
  }
}

asio::awaitable<state::Result<void>> collect_history(const engine::ApiClient& api,
                                                     const common::Uuid& channel,
                                                     ExportState& state, Progress& progress) {
  state.before.reset();
  for (;;) {
    auto page = co_await engine::fetch_messages(api, channel, kExportPage, state.before,
                                                std::nullopt);
    if (!page) co_return std::unexpected(std::move(page).error());
    std::optional<std::uint64_t> next;
    if (!page->messages.empty()) next = page->messages.front().seq;
    if (page->has_more_before && (!next || (state.before && *next >= *state.before)))
      co_return std::unexpected(CoreError::invalid(kHistoryStuck));
    for (const auto& m : page->messages) {
      if (m.reply_count && *m.reply_count != 0) {
        if (auto ok = co_await collect_thread(api, channel, m.seq, state, progress); !ok)
          co_return ok;
      }
      if (auto ok = export_channel_json(m, state); !ok) co_return ok;
      progress.advance(1);
    }
    if (!page->has_more_before) co_return state::Result<void>{};
    state.before = next;
  }
}

}  // namespace

state::Result<void> export_channel_json(const model::Message& message, ExportState& state) {
  const bool full = state.messages.size() >= kExportMessageLimit;
  keep_compact(message, state);
  const ExportedMessage& kept = state.messages.back();
  state.total_bytes += kept.size;
  if (full || state.total_bytes > kExportByteLimit) {
    state.compact.resize(kept.offset);
    state.messages.pop_back();
    return std::unexpected(CoreError::invalid(kExportTooLarge));
  }
  return {};
}

std::vector<model::Message> sort_export(std::vector<model::Message> messages) {
  sort_by_seq(messages);
  return messages;
}

void sort_export(ExportState& state) { sort_by_seq(state.messages); }

codec::JsonValue export_message_values(const std::vector<model::Message>& messages) {
  codec::JsonValue::Array out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(message_value(m));
  return codec::JsonValue(std::move(out));
}

std::string write_export_document(const model::rest::ChannelDetailsView& channel,
                                  common::Timestamp exported_at,
                                  const std::vector<model::Message>& messages) {
  ExportState state;
  for (const auto& m : messages) keep_compact(m, state);
  std::string out;
  auto never = [](std::string&) { return std::expected<void, std::string>{}; };
  (void)form_document(channel, exported_at, state, std::string::npos, out, never);
  return out;
}

std::expected<void, std::string> save_export_document(
    const std::filesystem::path& target, const model::rest::ChannelDetailsView& channel,
    common::Timestamp exported_at, const ExportState& state) {
  auto dir = parent_directory(target);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto tmp = TempFile::create(*dir);
  if (!tmp) return std::unexpected(std::move(tmp).error());
  auto write = [&tmp](std::string& piece) {
    auto written = tmp->write_all(piece);
    piece.clear();
    return written;
  };
  std::string piece;
  // The piece's last message may carry it past the mark by up to a message's size.
  piece.reserve(2 * kDocumentPiece);
  if (auto ok = form_document(channel, exported_at, state, kDocumentPiece, piece, write); !ok)
    return ok;
  if (auto ok = write(piece); !ok) return ok;
  if (auto ok = tmp->sync(); !ok) return ok;
  return tmp->commit(target);
}

asio::awaitable<IpcResult<bool>> core_export_channel(std::shared_ptr<manager::ClientCore> core,
                                                     std::shared_ptr<SaveDialog> dialog,
                                                     common::Uuid account, common::Uuid channel) {
  // Named first: GCC 12 frees a braced temporary argument of a coroutine call twice.
  SaveRequest request{std::string(kExportFileName), SaveFilter{"JSON", "json"}};
  auto choice = co_await dialog->choose(std::move(request));
  if (!choice) co_return std::unexpected(internal_error(std::move(choice).error()));
  if (!*choice) co_return false;
  const std::filesystem::path target(**choice);

  auto details = channels::resolve_channel(*core, account, channel);
  if (!details) co_return std::unexpected(ipc(details.error()));
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(ipc(api.error()));

  ExportState state;
  reserve_compact(state.compact);
  Progress progress(emit_to(core), account, channel, "export", std::nullopt, std::nullopt);
  if (auto ok = co_await collect_history(*api, channel, state, progress); !ok)
    co_return std::unexpected(ipc(ok.error()));
  progress.finish();
  sort_export(state);

  auto saved = co_await asio::co_spawn(
      blocking_pool(), save_job(target, std::move(*details), common::now_micros(), std::move(state)),
      asio::use_awaitable);
  if (!saved) co_return std::unexpected(internal_error(std::move(saved).error()));
  co_return true;
}

}  // namespace talvenor::features::files
