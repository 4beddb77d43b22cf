// The block loops of the "matern32" kernel for the six variants (one translation
// unit per kind, so that the kinds compile in parallel).
#include "kernel_loops_impl.hpp"

namespace vorn {

#define VORN_INSTANTIATE(S, D) \
  template KernelLoops<S, D> compiled_loops<S, D, KernelKind::matern32>(Isa);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
