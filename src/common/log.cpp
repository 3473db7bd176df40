/*
 * Filters log events by level, passes the rest to one process-wide sink and formats an event as a
 * line of text. log_event checks the atomic level before it takes the mutex that guards the sink,
 * then calls the sink or, when none is set, writes to stderr. A LogCapture swaps its own sink in
 * through set_log_sink and puts the former one back when it ends.
 */
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace talvenor::common {
namespace {

std::mutex g_sink_mutex;
LogSink g_sink;
std::atomic<int> g_min_level{static_cast<int>(LogLevel::Info)};

void write_stderr(const LogRecord& record) {
  std::string line = format_log_line(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      // Error leaves the switch, so a value outside the enum reads as ERROR too.
      break;
  }
  return "ERROR";
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(g_sink_mutex);
  LogSink previous = std::move(g_sink);
  g_sink = std::move(sink);
  return previous;
}

void set_log_level(LogLevel min) { g_min_level.store(static_cast<int>(min)); }

// Relies on the order of the enum: with the minimum at Info (2), Debug (1) is dropped and Warn (3)
// passes.
bool log_enabled(LogLevel level) { return static_cast<int>(level) >= g_min_level.load(); }

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (!log_enabled(level)) return;
  LogRecord record{level, target, message, std::span<const LogField>(fields.begin(), fields.size())};
  // Held while the sink runs, so sinks see one event at a time. A sink must not log or call
  // set_log_sink itself, as that would lock this mutex twice on one thread.
  std::lock_guard lock(g_sink_mutex);
  if (g_sink)
    g_sink(record);
  else
    write_stderr(record);
}

std::string format_log_line(const LogRecord& record) {
  std::string line = fmt::format("{} {}: {}", log_level_text(record.level), record.target,
                                 record.message);
  // Values come from outside too (a server's error text): no control character of theirs reaches
  // the line as it is, where a carriage return or a terminal sequence could forge another line.
  auto is_control = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  };
  for (const LogField& f : record.fields) {
    const bool quote = f.value.empty() || std::any_of(f.value.begin(), f.value.end(), [&](char c) {
                         return c == ' ' || c == '"' || c == '=' || is_control(c);
                       });
    if (quote) {
      line += fmt::format(" {}=\"", f.key);
      for (char c : f.value) {
        // The backslash goes first and the character itself follows below, so say "hi" is written
        // as "say \"hi\"".
        if (c == '"' || c == '\\') {
          line.push_back('\\');
        } else if (c == '\n') {
          line += "\\n";
          continue;
        } else if (c == '\r') {
          line += "\\r";
          continue;
        } else if (c == '\t') {
          line += "\\t";
          continue;
        } else if (is_control(c)) {
          line += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
          continue;
        }
        line.push_back(c);
      }
      line.push_back('"');
    } else {
      line += fmt::format(" {}={}", f.key, f.value);
    }
  }
  return line;
}

struct LogCapture::Shared {
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  previous_ = set_log_sink([shared = shared_](const LogRecord& r) {
    // The record only views its target, message and fields, so the entry takes copies that outlive
    // the call.
    Entry e{r.level, std::string(r.target), std::string(r.message), {}};
    for (const LogField& f : r.fields) e.fields.emplace_back(std::string(f.key), f.value);
    std::lock_guard lock(shared->mutex);
    shared->entries.push_back(std::move(e));
  });
}

// Captures that overlap must end in reverse order, or the sink of one that has ended is installed
// again.
LogCapture::~LogCapture() { set_log_sink(std::move(previous_)); }

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries;
}

bool LogCapture::contains(std::string_view message) const {
  std::lock_guard lock(shared_->mutex);
  for (const Entry& e : shared_->entries)
    if (e.message == message) return true;
  return false;
}

std::string LogCapture::Entry::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  // A missing key and an empty value give the same result.
  return {};
}

}  // namespace talvenor::common
