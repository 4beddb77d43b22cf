// Wall-clock readings for the engine's timing table.
#pragma once

#include <chrono>
#include <cstdint>

#include "vorn/monitor.hpp"

namespace vorn {

inline std::int64_t wall_clock_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// The table holds whole milliseconds: nanoseconds divided by 10^6 in integer
// arithmetic (truncating toward zero).
inline double whole_milliseconds(std::int64_t elapsed_ns) {
  return static_cast<double>(elapsed_ns / 1000000);
}

// Adds the elapsed whole milliseconds of `stage` to the timing entry `key`.
template <class Engine, class Stage>
void run_timed(Engine& engine, const char* key, Stage&& stage) {
  const std::int64_t start = wall_clock_ns();
  stage();
  engine.add_stage_time(key, wall_clock_ns() - start);
  // Every phase boundary is a point at which a solve may be stopped.
  checkpoint();
}

// The same, and `stage` is the progress phase `key` of `total` items (0: not
// counted; see run_phase in vorn/monitor.hpp).
template <class Engine, class Stage>
void run_timed(Engine& engine, const char* key, std::uint64_t total, Stage&& stage) {
  run_phase(key, total, [&] { run_timed(engine, key, stage); });
}

}  // namespace vorn
