#pragma once
// Structured logging: an event has a level, a target (the module), a message and named fields.
// One sink receives every event; by default it writes one line per event to stderr.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace talvenor::common {

enum class LogLevel { Trace, Debug, Info, Warn, Error };
std::string_view log_level_text(LogLevel level);

struct LogField {
  std::string_view key;
  std::string value;

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
    requires(std::integral<T> || std::floating_point<T>)
  LogField(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
  template <class T>
    requires(!std::integral<T> && !std::floating_point<T> && fmt::is_formattable<T>::value &&
             !std::convertible_to<T, std::string_view>)
  LogField(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the sink (an empty one restores stderr) and returns the previous one.
LogSink set_log_sink(LogSink sink);
// Events below this level are dropped before they reach the sink. The default is Info.
void set_log_level(LogLevel min);
bool log_enabled(LogLevel level);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The stderr line of an event: "LEVEL target: message key=value ...", values with spaces quoted.
std::string format_log_line(const LogRecord& record);

// Collects every event while it lives (for tests); restores the previous sink after.
class LogCapture {
 public:
  struct Entry {
    LogLevel level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view key) const;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<Entry> entries() const;
  bool contains(std::string_view message) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  LogSink previous_;
};

}  // namespace talvenor::common
