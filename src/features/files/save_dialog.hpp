#pragma once
// The native save dialog as the file commands see it: a suggested name and at most one file-type
// filter in, the chosen path, a cancel (none) or the dialog's error text out. The window shell
// runs the real one on the main thread; tests answer with a path or a cancel.
//
//   auto choice = co_await dialog.choose({"talvenor-conversation.json", SaveFilter{"JSON", "json"}});
//
// Thread rules: choose may be awaited from any task; an implementation does its blocking work
// elsewhere and completes on the caller's executor.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/core_error.hpp"

namespace talvenor::features::files {

struct SaveFilter {
  std::string name;       // "JSON"
  std::string extension;  // "json", without the dot
  friend bool operator==(const SaveFilter&, const SaveFilter&) = default;
};

struct SaveRequest {
  std::string suggested_name;
  std::optional<SaveFilter> filter;
  friend bool operator==(const SaveRequest&, const SaveRequest&) = default;
};

using SaveChoice = std::expected<std::optional<std::string>, std::string>;

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual boost::asio::awaitable<SaveChoice> choose(SaveRequest request) = 0;
};

// The answers of the file commands: the JSON answer, or the error object, which some failures
// (dialog, paths, temporary files, the fixed checks) build directly.
template <class T>
using IpcResult = std::expected<T, state::IpcError>;

inline state::IpcError internal_error(std::string text) {
  return {"INTERNAL", std::move(text), std::nullopt};
}

}  // namespace talvenor::features::files
