// Instruction sets of the hot loops, chosen once per process.
//
// A portable build (VORN_NATIVE=OFF on x86-64, which defines VORN_DISPATCH)
// compiles every hot loop three times: for the x86-64 baseline, for
// x86-64-v3 (AVX2) and for x86-64-v4 (AVX-512). `active_isa()` picks AVX2
// when the CPU has it, the baseline otherwise, when the module loads; the
// environment variable VORN_ISA ("baseline", "avx2", "avx512") chooses,
// never above what the CPU runs. A native build compiles each loop once,
// for the build machine, and reports Isa::native.
//
// The three versions do the same IEEE operations in the same order (no FMA
// contraction, no fast-math, the engine's own exp and log): only the width
// of the vectors across independent outputs changes, never a bit of a
// result.
//
// A hot loop is written once, as a struct with a static `run`; `isa_version`
// gives the function pointer of that loop compiled for an instruction set.
// The per-set entry points are flattened: everything `run` calls (the
// kernel's formula, lambdas, exp and log) is inlined into them and compiled
// for that set, never left as a call to a baseline copy.
#pragma once

namespace vorn {

enum class Isa : int { baseline = 0, avx2 = 1, avx512 = 2, native = 3 };

// The instruction set of this process's hot loops (decided on the first
// call; the module calls it when it loads). Throws std::invalid_argument for
// a VORN_ISA value that is not one of the names above.
Isa active_isa();
const char* isa_name(Isa isa);

namespace isa_detail {

template <class Loop, class... Args>
__attribute__((flatten)) void run_default(Args... args) {
  Loop::run(args...);
}

#if defined(VORN_DISPATCH)
template <class Loop, class... Args>
__attribute__((target("arch=x86-64-v3"), flatten)) void run_avx2(Args... args) {
  Loop::run(args...);
}
// x86-64-v4 (AVX512F, CD, BW, DQ, VL) with GCC's tuning for AVX-512 CPUs:
// 256-bit vectors (512-bit registers lower the clock of many of them and
// gain nothing here) and masked loops as fast as a native build's; with the
// generic tuning the masked loops of "nrnmm" were 15-25% slower.
template <class Loop, class... Args>
__attribute__((target("arch=x86-64-v4,tune=skylake-avx512"), flatten)) void run_avx512(
    Args... args) {
  Loop::run(args...);
}
#endif

}  // namespace isa_detail

// Loop::run compiled for `isa`; Args are run's parameter types, spelled as
// in the function pointer that stores the result.
template <class Loop, class... Args>
auto isa_version(Isa isa) -> void (*)(Args...) {
#if defined(VORN_DISPATCH)
  if (isa == Isa::avx512) return &isa_detail::run_avx512<Loop, Args...>;
  if (isa == Isa::avx2) return &isa_detail::run_avx2<Loop, Args...>;
#endif
  (void)isa;
  return &isa_detail::run_default<Loop, Args...>;
}

}  // namespace vorn
