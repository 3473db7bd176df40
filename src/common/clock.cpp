#include "common/clock.hpp"

#include <sys/random.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace talvenor::common {
namespace {

class SystemClock final : public Clock {
 public:
  SystemTime wall() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) {
      // tv_nsec always counts forward from tv_sec, so the magnitude before the epoch is
      // -tv_sec seconds less tv_nsec nanoseconds.
      std::uint64_t secs = static_cast<std::uint64_t>(-(ts.tv_sec + 1));
      std::uint32_t nanos = static_cast<std::uint32_t>(1000000000 - ts.tv_nsec);
      if (nanos == 1000000000) {
        nanos = 0;
        ++secs;
      }
      return {secs, nanos, true};
    }
    return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec), false};
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// The process's timer thread: deadlines in order, each fired outside the lock.
class TimerThread {
 public:
  struct Entry {
    std::move_only_function<void()> fire;
  };
  using Map = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>>;

  static TimerThread& get() {
    // Never destroyed: waits may be cancelled from static destructors of other objects.
    static TimerThread* timers = new TimerThread;
    return *timers;
  }

  Map::iterator add(std::chrono::steady_clock::time_point deadline, std::shared_ptr<Entry> e) {
    std::lock_guard lock(mutex_);
    auto it = entries_.emplace(deadline, std::move(e));
    // The thread only needs waking when its next deadline moved earlier.
    if (it == entries_.begin()) changed_.notify_one();
    return it;
  }

  void cancel(const std::shared_ptr<Entry>& e, Map::iterator it) {
    std::unique_lock lock(mutex_);
    if (e->fire) {
      entries_.erase(it);
      e->fire = nullptr;
    }
    // A fire of this entry that already started is allowed to finish first.
    while (running_ == e.get()) finished_.wait(lock);
  }

 private:
  TimerThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // A copy: the wait reads the deadline again on waking, when a cancel may have erased it.
        const auto deadline = first->first;
        changed_.wait_until(lock, deadline);
        continue;
      }
      auto entry = first->second;
      entries_.erase(first);
      auto fire = std::move(entry->fire);
      entry->fire = nullptr;
      running_ = entry.get();
      lock.unlock();
      fire();
      lock.lock();
      running_ = nullptr;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable finished_;
  Map entries_;
  const Entry* running_ = nullptr;
};

class SystemTimerWait final : public TimerWait {
 public:
  SystemTimerWait(std::shared_ptr<TimerThread::Entry> e, TimerThread::Map::iterator it)
      : entry_(std::move(e)), it_(it) {}
  ~SystemTimerWait() override { cancel(); }
  void cancel() override {
    if (!entry_) return;
    TimerThread::get().cancel(entry_, it_);
    entry_.reset();
  }

 private:
  std::shared_ptr<TimerThread::Entry> entry_;
  TimerThread::Map::iterator it_;
};

}  // namespace

TimerHandle Clock::call_at(std::chrono::steady_clock::time_point deadline,
                           std::move_only_function<void()> fire) const {
  auto entry = std::make_shared<TimerThread::Entry>(TimerThread::Entry{std::move(fire)});
  auto it = TimerThread::get().add(deadline, entry);
  return std::make_unique<SystemTimerWait>(std::move(entry), it);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace talvenor::common
