/*
 * Holds the small tables that say which runtime speaks for an account, which sessions are expired
 * or being renewed, and until when a meeting lasts. Expired and renewing are separate sets, so a
 * mark can be cleared while the renewal task is still winding down. No method holds two of the
 * mutexes at once, so they need no locking order.
 */
#include "manager/session_upkeep.hpp"

namespace talvenor::manager {

void SessionUpkeep::runtime_started(const common::Uuid& account, const common::Uuid& runtime) {
  std::lock_guard lock(runtimes_mutex_);
  runtimes_[account] = runtime;
}

bool SessionUpkeep::is_current(const common::Uuid& account, const common::Uuid& runtime) const {
  std::lock_guard lock(runtimes_mutex_);
  auto it = runtimes_.find(account);
  // An account with no registered runtime has no current one, so after forget its reports are
  // refused.
  return it != runtimes_.end() && it->second == runtime;
}

void SessionUpkeep::mark_expired(const common::Uuid& account) {
  std::lock_guard lock(expired_mutex_);
  expired_sessions_.insert(account);
}

void SessionUpkeep::clear_expired(const common::Uuid& account) {
  std::lock_guard lock(expired_mutex_);
  expired_sessions_.erase(account);
}

bool SessionUpkeep::is_expired(const common::Uuid& account) const {
  std::lock_guard lock(expired_mutex_);
  return expired_sessions_.contains(account);
}

bool SessionUpkeep::begin_renewal(const common::Uuid& account) {
  std::lock_guard lock(renewing_mutex_);
  // Test and insert are one step under the lock, so of two simultaneous callers exactly one gets
  // true and starts the renewal.
  return renewing_accounts_.insert(account).second;
}

void SessionUpkeep::end_renewal(const common::Uuid& account) {
  std::lock_guard lock(renewing_mutex_);
  renewing_accounts_.erase(account);
}

bool SessionUpkeep::is_renewing(const common::Uuid& account) const {
  std::lock_guard lock(renewing_mutex_);
  return renewing_accounts_.contains(account);
}

void SessionUpkeep::set_meeting_until(const common::Uuid& account,
                                      std::optional<common::Timestamp> until) {
  std::lock_guard lock(meeting_mutex_);
  // An empty end removes the entry instead of storing a blank.
  if (until) {
    meeting_until_[account] = *until;
  } else {
    meeting_until_.erase(account);
  }
}

std::optional<common::Timestamp> SessionUpkeep::meeting_until(const common::Uuid& account) const {
  std::lock_guard lock(meeting_mutex_);
  auto it = meeting_until_.find(account);
  if (it == meeting_until_.end()) return std::nullopt;
  return it->second;
}

ScheduledDnd SessionUpkeep::scheduled_dnd() const {
  std::lock_guard lock(scheduled_mutex_);
  return scheduled_dnd_;
}

void SessionUpkeep::note_dnd_applied(const DndChange& change) {
  std::lock_guard lock(scheduled_mutex_);
  note_applied(scheduled_dnd_, change);
}

void SessionUpkeep::forget(const common::Uuid& account) {
  // This takes and releases its own mutex before the next one is locked.
  clear_expired(account);
  std::lock_guard lock(runtimes_mutex_);
  runtimes_.erase(account);
}

void SessionUpkeep::add_waker(std::function<void()> wake) {
  std::lock_guard lock(wakers_mutex_);
  wakers_.push_back(std::move(wake));
}

void SessionUpkeep::wake_tasks() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(wakers_mutex_);
    // The list is emptied under the lock and called outside it, so a waker may call add_waker
    // without deadlock, and each registration runs at most once.
    wakers.swap(wakers_);
  }
  for (const auto& wake : wakers) wake();
}

}  // namespace talvenor::manager
