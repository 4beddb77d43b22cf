// Cooperative stopping of a long solve (Ctrl-C from Python) and progress
// reports, both served by the same polls.
//
// The thread that starts a solve may install a Monitor for its duration
// (MonitorScope). Long loops call checkpoint(): on that thread it asks the
// monitor, at most once per kPollIntervalNs, whether to stop; on any other
// thread it only reads the shared stop flag. Work shared between threads
// never throws inside the parallel region: parallel_for_blocks skips the
// remaining blocks once a stop was requested and throws SolveStopped after
// the region, on the calling thread. Without a monitor every check is a
// null-pointer test.
//
// Progress: a monitor that shows progress (shows_progress()) is asked
// through report() instead of should_stop(), with the running phase, the
// items done and the phase's total. The engine names its phases at their
// boundaries (begin_phase/end_phase, which report at once); between them the
// ordinary polls report the count so far. Loops count finished items with
// count_done() (any thread: a relaxed atomic add per block, never per
// item in a hot loop); the count is only read by the polling thread, so
// nothing about the arithmetic or its order changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "vorn/tuning.hpp"

namespace vorn {

// A phase of a solve as reported: its name (null between phases), the items
// done and the phase's total (0: the phase does not count items).
struct Progress {
  const char* phase = nullptr;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Called on the thread that installed the monitor; true stops the solve.
  virtual bool should_stop() = 0;
  // True: every poll and every phase boundary calls report() instead.
  virtual bool shows_progress() const { return false; }
  // Called on the installing thread with the progress so far; true stops.
  virtual bool report(const Progress& progress) {
    (void)progress;
    return should_stop();
  }
};

// Thrown on the calling thread once a monitor asked to stop. The engine's
// state is left as it was before the solve (every solve runs on a snapshot).
struct SolveStopped : std::exception {
  const char* what() const noexcept override { return "the solve was stopped"; }
};

class MonitorState {
 public:
  explicit MonitorState(Monitor& monitor)
      : monitor_(monitor), shows_progress_(monitor.shows_progress()) {}

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  bool shows_progress() const { return shows_progress_; }

  // Only on the installing thread.
  void poll_if_due() {
    const std::int64_t now = steady_ns();
    if (now < next_poll_ns_) return;
    next_poll_ns_ = now + kPollIntervalNs;
    poll();
  }

  // Phase boundaries, on the installing thread: each reports at once when
  // progress is shown (and is nothing otherwise).
  void begin_phase(const char* name, std::uint64_t total) {
    if (!shows_progress_ || quiet()) return;
    phase_ = name;
    total_ = total;
    done_.store(0, std::memory_order_relaxed);
    poll();
    next_poll_ns_ = steady_ns() + kPollIntervalNs;
  }
  void end_phase() {
    if (!shows_progress_ || !phase_ || quiet()) return;
    poll();
    phase_ = nullptr;
  }

  // Any thread: `items` more of the running phase are done.
  void count_done(std::uint64_t items) {
    if (shows_progress_ && !quiet()) done_.fetch_add(items, std::memory_order_relaxed);
  }

  // While quiet (QuietPhases), phases and counts are not reported: work run
  // inside a phase as part of it (a near region's solve inside "P2P").
  // Polls for a stop go on.
  bool quiet() const { return quiet_.load(std::memory_order_relaxed) > 0; }
  void add_quiet(int change) { quiet_.fetch_add(change, std::memory_order_relaxed); }

 private:
  static std::int64_t steady_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  }

  void poll() {
    if (stopped()) return;
    bool stop;
    if (shows_progress_) {
      Progress progress;
      progress.phase = phase_;
      if (phase_ && total_ > 0) {
        progress.done = done_.load(std::memory_order_relaxed);
        progress.total = total_;
      }
      stop = monitor_.report(progress);
    } else {
      stop = monitor_.should_stop();
    }
    if (stop) stop_.store(true, std::memory_order_relaxed);
  }

  Monitor& monitor_;
  const bool shows_progress_;
  std::atomic<bool> stop_{false};
  std::int64_t next_poll_ns_ = 0;
  const char* phase_ = nullptr;
  std::uint64_t total_ = 0;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<int> quiet_{0};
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

// Work inside a phase that is part of it: its own phases and counts are not
// reported while the scope lives (on the installing thread; nothing
// elsewhere).
class QuietPhases {
 public:
  QuietPhases() : state_(detail::installed_monitor) {
    if (state_) state_->add_quiet(1);
  }
  ~QuietPhases() {
    if (state_) state_->add_quiet(-1);
  }
  QuietPhases(const QuietPhases&) = delete;
  QuietPhases& operator=(const QuietPhases&) = delete;

 private:
  MonitorState* state_;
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

// On the calling thread of a serial loop: `items` more are done (parallel
// loops count through counted_for_blocks, vorn/parallel.hpp).
inline void count_done(std::uint64_t items) {
  if (MonitorState* state = detail::installed_monitor) state->count_done(items);
}

// Runs `work` as the phase `name` of `total` items (0: not counted): the
// boundaries report at once when progress is shown, and each is a point at
// which the solve may be stopped. Phases do not nest.
template <class Work>
void run_phase(const char* name, std::uint64_t total, Work&& work) {
  MonitorState* state = detail::installed_monitor;
  if (state && state->shows_progress()) {
    state->begin_phase(name, total);
    if (state->stopped()) throw SolveStopped();
  }
  work();
  if (state && state->shows_progress()) {
    state->end_phase();
    if (state->stopped()) throw SolveStopped();
  }
}

}  // namespace vorn
