#pragma once
// What the core keeps per account of its linked services. For now only the part the sidebar
// reads: the next calendar event that the meeting status publishes. No record, or no event,
// means the sidebar shows none.
//
//   auto record = core.integrations().find(account);   // shared, or null
//
// Thread rules: the cache's map is behind its own mutex, each record's meeting state behind the
// record's; the two are never held together, nor with the account list's lock.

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

struct Integrations {
  mutable std::mutex meeting_mutex;
  std::optional<NextEvent> next_event;  // under meeting_mutex

  std::optional<NextEvent> next_event_copy() const {
    std::lock_guard lock(meeting_mutex);
    return next_event;
  }
};

class IntegrationsCache {
 public:
  // The account's record, made when it has none.
  std::shared_ptr<Integrations> for_account(const common::Uuid& account) {
    std::lock_guard lock(mutex_);
    auto& slot = records_[account];
    if (!slot) slot = std::make_shared<Integrations>();
    return slot;
  }
  // Null when the account has no record.
  std::shared_ptr<Integrations> find(const common::Uuid& account) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(account);
    return it == records_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<common::Uuid, std::shared_ptr<Integrations>> records_;
};

}  // namespace talvenor::manager
