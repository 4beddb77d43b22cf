// The block loops of the "log" kernel for the six variants (one translation
// unit per kind, so that the kinds compile in parallel).
#include "kernel_loops_impl.hpp"

namespace vorn {

#define VORN_INSTANTIATE(S, D) \
  template KernelLoops<S, D> compiled_loops<S, D, KernelKind::log>(Isa);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
