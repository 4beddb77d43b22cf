// Work sharing over independent outputs (targets, boxes, nodes).
//
// Every output element is computed by exactly one thread, in the same order
// of operations as the serial loop, so results are bit-identical for any
// thread count. Callers pass allow_threads = false whenever the body may call
// back into Python (a user kernel) or may throw.
//
// Both paths honour the solve's monitor (vorn/monitor.hpp): after every
// block the calling thread polls it when due; once a stop is requested the
// remaining blocks are skipped and SolveStopped is thrown after the loop, on
// the calling thread (never inside a parallel region). counted_for_blocks
// also counts the finished items of the running progress phase.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vorn/monitor.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vorn {

// Threads a parallel region started on this thread may use: 0 (the default)
// leaves the choice to OpenMP (OMP_NUM_THREADS or the machine). Set for the
// duration of a solve from the engine's nthreads by ThreadCountScope.
inline int& requested_thread_count() {
  thread_local int count = 0;
  return count;
}

class ThreadCountScope {
 public:
  explicit ThreadCountScope(int count) : saved_(requested_thread_count()) {
    requested_thread_count() = count > 0 ? count : 0;
  }
  ~ThreadCountScope() { requested_thread_count() = saved_; }
  ThreadCountScope(const ThreadCountScope&) = delete;
  ThreadCountScope& operator=(const ThreadCountScope&) = delete;

 private:
  int saved_;
};

namespace detail {

// The loop of parallel_for_blocks and counted_for_blocks. With `counted`,
// each finished block adds to the running progress phase what body
// returned (when it returns a count) or its number of indices.
template <bool counted, class Body>
void for_blocks(std::size_t count, std::size_t block, bool allow_threads, Body&& body) {
  if (count == 0) return;
  block = std::max<std::size_t>(block, 1);
  const std::int64_t blocks = static_cast<std::int64_t>((count + block - 1) / block);
  MonitorState* const monitor = current_monitor();
  const bool counting = counted && monitor && monitor->shows_progress();
  const auto run_block = [&](std::size_t begin, std::size_t end) {
    if constexpr (std::is_void_v<decltype(body(begin, end))>) {
      body(begin, end);
      if (counting) monitor->count_done(end - begin);
    } else {
      const auto items = body(begin, end);
      if (counting) monitor->count_done(static_cast<std::uint64_t>(items));
    }
  };
#ifdef _OPENMP
  const int requested = requested_thread_count();
  if (allow_threads && blocks > 1 && requested != 1) {
    const int threads = requested > 0 ? requested : omp_get_max_threads();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::int64_t b = 0; b < blocks; ++b) {
      if (monitor && monitor->stopped()) continue;
      const std::size_t begin = static_cast<std::size_t>(b) * block;
      run_block(begin, std::min(count, begin + block));
      // Thread 0 of the team is the thread that started the loop: the only
      // one allowed to poll.
      if (monitor && omp_get_thread_num() == 0) monitor->poll_if_due();
    }
    if (monitor && monitor->stopped()) throw SolveStopped();
    return;
  }
#else
  (void)allow_threads;
#endif
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::size_t begin = static_cast<std::size_t>(b) * block;
    run_block(begin, std::min(count, begin + block));
    if (monitor) checkpoint();
  }
}

}  // namespace detail

// body(begin, end) handles the half-open index range [begin, end).
template <class Body>
void parallel_for_blocks(std::size_t count, std::size_t block, bool allow_threads, Body&& body) {
  detail::for_blocks<false>(count, block, allow_threads, body);
}

// parallel_for_blocks for the loop whose outputs are the items of the
// running progress phase: a finished block counts its indices, or the count
// body(begin, end) returns (for example the targets of a range of chunks).
template <class Body>
void counted_for_blocks(std::size_t count, std::size_t block, bool allow_threads, Body&& body) {
  detail::for_blocks<true>(count, block, allow_threads, body);
}

template <class Body>
void parallel_for(std::size_t count, bool allow_threads, Body&& body) {
  parallel_for_blocks(count, 64, allow_threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// parallel_for whose indices are the items of the running progress phase.
template <class Body>
void counted_for(std::size_t count, bool allow_threads, Body&& body) {
  counted_for_blocks(count, 64, allow_threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

}  // namespace vorn
