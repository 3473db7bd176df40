#pragma once
// The core's registry of per-account linked-services records. The record itself (its calendar,
// Drive and meeting-server providers) is built by the calls feature, above the manager; the core
// keeps it while the account is listed and knows of it only the meeting state that the
// meeting-status task writes and the sidebar reads (the next event).
//
//   auto record = core.integrations().find(account);   // shared, or null; never builds
//   if (record) record->meeting_state().next_event …
//
// Thread rules: the registry's map is behind its own mutex, each record's meeting state behind
// the record's; the two are never held together, nor with the account list's lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::manager {

struct NextEvent {
  std::string title;
  std::optional<std::string> meet_url;
  common::Timestamp starts_at;
  friend bool operator==(const NextEvent&, const NextEvent&) = default;
};

// What the last meeting-status check found.
struct MeetingState {
  std::optional<common::Timestamp> meeting_until;  // as published
  std::optional<common::Timestamp> wake_at;        // the next change: a meeting's end or start
  std::optional<NextEvent> next_event;             // the next busy event of the coming 12 hours
};

class Integrations {
 public:
  virtual ~Integrations() = default;

  MeetingState meeting_state() const {
    std::lock_guard lock(meeting_mutex_);
    return meeting_;
  }
  void set_meeting_state(MeetingState state) {
    std::lock_guard lock(meeting_mutex_);
    meeting_ = std::move(state);
  }
  std::optional<NextEvent> next_event_copy() const {
    std::lock_guard lock(meeting_mutex_);
    return meeting_.next_event;
  }

 private:
  mutable std::mutex meeting_mutex_;
  MeetingState meeting_;
};

class IntegrationsCache {
 public:
  // Null when the account has no record.
  std::shared_ptr<Integrations> find(const common::Uuid& account) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(account);
    return it == records_.end() ? nullptr : it->second;
  }
  // Registers `record` unless an entry appeared meanwhile; answers the entry now registered.
  std::shared_ptr<Integrations> add(const common::Uuid& account,
                                    std::shared_ptr<Integrations> record) {
    std::lock_guard lock(mutex_);
    return records_.try_emplace(account, std::move(record)).first->second;
  }
  // The account left the list; holders of the record keep it alive.
  void remove(const common::Uuid& account) {
    std::shared_ptr<Integrations> removed;
    std::lock_guard lock(mutex_);
    auto it = records_.find(account);
    if (it == records_.end()) return;
    removed = std::move(it->second);  // released after the lock, declared before it
    records_.erase(it);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<common::Uuid, std::shared_ptr<Integrations>> records_;
};

}  // namespace talvenor::manager
