// Cooperative stopping of a long solve (Ctrl-C from Python today; progress
// reporting can hang off the same polls later).
//
// The thread that starts a solve may install a Monitor for its duration
// (MonitorScope). Long loops call checkpoint(): on that thread it asks the
// monitor, at most once per kPollIntervalNs, whether to stop; on any other
// thread it only reads the shared stop flag. Work shared between threads
// never throws inside the parallel region: parallel_for_blocks skips the
// remaining blocks once a stop was requested and throws SolveStopped after
// the region, on the calling thread. Without a monitor every check is a
// null-pointer test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "vorn/tuning.hpp"

namespace vorn {

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Called on the thread that installed the monitor; true stops the solve.
  virtual bool should_stop() = 0;
};

// Thrown on the calling thread once a monitor asked to stop. The engine's
// state is left as it was before the solve (every solve runs on a snapshot).
struct SolveStopped : std::exception {
  const char* what() const noexcept override { return "the solve was stopped"; }
};

class MonitorState {
 public:
  explicit MonitorState(Monitor& monitor) : monitor_(monitor) {}

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  // Only on the installing thread.
  void poll_if_due() {
    const std::int64_t now = steady_ns();
    if (now < next_poll_ns_) return;
    next_poll_ns_ = now + kPollIntervalNs;
    if (!stopped() && monitor_.should_stop()) stop_.store(true, std::memory_order_relaxed);
  }

 private:
  static std::int64_t steady_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  }

  Monitor& monitor_;
  std::atomic<bool> stop_{false};
  std::int64_t next_poll_ns_ = 0;
};

namespace detail {
// The monitor of the solve running on this thread, if that thread installed one.
inline thread_local MonitorState* installed_monitor = nullptr;
}  // namespace detail

// The installing thread's monitor state (null on threads that installed none,
// OpenMP workers included: parallel regions hand it to them explicitly).
inline MonitorState* current_monitor() { return detail::installed_monitor; }

class MonitorScope {
 public:
  explicit MonitorScope(Monitor& monitor) : state_(monitor), previous_(detail::installed_monitor) {
    detail::installed_monitor = &state_;
  }
  ~MonitorScope() { detail::installed_monitor = previous_; }
  MonitorScope(const MonitorScope&) = delete;
  MonitorScope& operator=(const MonitorScope&) = delete;

 private:
  MonitorState state_;
  MonitorState* previous_;
};

// On the installing thread: polls when due and throws SolveStopped once a
// stop was requested. Anywhere else: nothing.
inline void checkpoint() {
  MonitorState* state = detail::installed_monitor;
  if (!state) return;
  state->poll_if_due();
  if (state->stopped()) throw SolveStopped();
}

// checkpoint() every kCheckpointStride iterations of a serial loop.
inline void checkpoint_every(std::size_t iteration) {
  if (iteration % kCheckpointStride == kCheckpointStride - 1) checkpoint();
}

}  // namespace vorn
