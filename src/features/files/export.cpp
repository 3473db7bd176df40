#include "features/files/export.hpp"

#include <algorithm>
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

// The one compact form of a message: its size counts against the limits, and the document's
// object is this text read back as a value tree (which puts its keys in byte order).
std::string compact_message(const model::Message& m) {
  std::string out;
  codec::write_json_record(m, out);
  return out;
}

codec::JsonValue message_value(const model::Message& m) {
  // Our own compact text always reads back.
  return codec::parse_json_value(compact_message(m)).value_or(codec::JsonValue{});
}

state::IpcError ipc(const CoreError& e) { return state::to_ipc_error(e); }

asio::awaitable<std::expected<void, std::string>> save_job(std::filesystem::path target,
                                                           std::string bytes) {
  co_return save_atomically(target, bytes);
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
    for (auto& reply : page->replies) {
      if (auto ok = export_channel_json(std::move(reply), state); !ok) co_return ok;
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
    for (auto& m : page->messages) {
      if (m.reply_count && *m.reply_count != 0) {
        if (auto ok = co_await collect_thread(api, channel, m.seq, state, progress); !ok)
          co_return ok;
      }
      if (auto ok = export_channel_json(std::move(m), state); !ok) co_return ok;
      progress.advance(1);
    }
    if (!page->has_more_before) co_return state::Result<void>{};
    state.before = next;
  }
}

}  // namespace

state::Result<void> export_channel_json(model::Message message, ExportState& state) {
  state.total_bytes += compact_message(message).size();
  if (state.messages.size() >= kExportMessageLimit || state.total_bytes > kExportByteLimit)
    return std::unexpected(CoreError::invalid(kExportTooLarge));
  state.messages.push_back(std::move(message));
  return {};
}

std::vector<model::Message> sort_export(std::vector<model::Message> messages) {
  std::stable_sort(messages.begin(), messages.end(),
                   [](const model::Message& a, const model::Message& b) { return a.seq < b.seq; });
  auto same = [](const model::Message& a, const model::Message& b) { return a.seq == b.seq; };
  messages.erase(std::unique(messages.begin(), messages.end(), same), messages.end());
  return messages;
}

codec::JsonValue export_message_values(const std::vector<model::Message>& messages) {
  codec::JsonValue::Array out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(message_value(m));
  return codec::JsonValue(std::move(out));
}

std::string write_export_document(const model::rest::ChannelDetailsView& channel,
                                  common::Timestamp exported_at,
                                  const std::vector<model::Message>& messages) {
  // Written key by key in byte order, each message's tree made and dropped in turn: the
  // document's text is the only whole copy of the conversation besides the messages themselves.
  std::string out;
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
  for (const auto& m : messages) codec::write_json_tree(w, message_value(m));
  w.end_array();
  w.end_object();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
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
  Progress progress(emit_to(core), account, channel, "export", std::nullopt, std::nullopt);
  if (auto ok = co_await collect_history(*api, channel, state, progress); !ok)
    co_return std::unexpected(ipc(ok.error()));
  progress.finish();
  const auto messages = sort_export(std::move(state.messages));
  std::string text = write_export_document(*details, common::now_micros(), messages);

  auto saved =
      co_await asio::co_spawn(blocking_pool(), save_job(target, std::move(text)), asio::use_awaitable);
  if (!saved) co_return std::unexpected(internal_error(std::move(saved).error()));
  co_return true;
}

}  // namespace talvenor::features::files
