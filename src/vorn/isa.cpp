// The choice of the hot loops' instruction set (vorn/isa.hpp).
#include "vorn/isa.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vorn {
namespace {

Isa choose_isa() {
#if defined(VORN_DISPATCH)
  __builtin_cpu_init();
  Isa best = Isa::baseline;
  if (__builtin_cpu_supports("x86-64-v3")) best = Isa::avx2;
  if (__builtin_cpu_supports("x86-64-v4")) best = Isa::avx512;
  const char* requested = std::getenv("VORN_ISA");
  // The default stops at AVX2: on the reference machine (Xeon, Skylake-SP)
  // the AVX2 loops run as fast as a -march=native build and the AVX-512 ones
  // 5-15% slower (benchmarks/compare_builds.py). VORN_ISA=avx512 asks for them.
  if (!requested || !*requested) return best == Isa::avx512 ? Isa::avx2 : best;
  const std::string name = requested;
  Isa wanted;
  if (name == "baseline") {
    wanted = Isa::baseline;
  } else if (name == "avx2") {
    wanted = Isa::avx2;
  } else if (name == "avx512") {
    wanted = Isa::avx512;
  } else {
    throw std::invalid_argument("VORN_ISA=" + name +
                                " is not an instruction set; use baseline, avx2 or avx512");
  }
  // Never above what the CPU runs.
  return static_cast<int>(wanted) < static_cast<int>(best) ? wanted : best;
#else
  return Isa::native;
#endif
}

}  // namespace

Isa active_isa() {
  static const Isa isa = choose_isa();
  return isa;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::baseline: return "baseline";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    case Isa::native: return "native";
  }
  return "?";
}

}  // namespace vorn
