// The catalogue's table of loops and the choice of a kernel by name.
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/kernel.hpp"
#include "vorn/kernel_loops.hpp"

namespace vorn {
namespace {

// Default stream formatting keeps six significant digits and drops trailing zeros: 0.5 gives "0.5"
// and 1e-9 gives "1e-09", where std::to_string would give "0.500000" and "0.000000".
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string accepted_names() {
  std::string names;
  for (const KernelEntry& entry : kKernelCatalogue) {
    if (!names.empty()) names += ", ";
    names += std::string("\"") + entry.name + "\"";
  }
  return names;
}

std::string accepted_parameters(const KernelEntry& entry) {
  // A null parameter marks a kernel that has none, so the parameter's name and default enter the
  // text only past this test.
  if (!entry.parameter) return std::string("\"") + entry.name + "\" takes no parameters";
  return std::string("\"") + entry.name + "\" takes one parameter, " + entry.parameter +
         " (finite and positive, default " + number(entry.default_value) + ")";
}

}  // namespace

KernelChoice choose_kernel(const std::string& name,
                           const std::vector<std::pair<std::string, double>>& parameters) {
  const KernelEntry* found = nullptr;
  // The scan runs on after a match, so names must be distinct in the catalogue: of two equal names
  // the later entry would win.
  for (const KernelEntry& entry : kKernelCatalogue)
    if (name == entry.name) found = &entry;
  if (!found)
    throw std::invalid_argument("unknown kernel \"" + name + "\"; the kernels are " +
                                accepted_names());
  // A kernel without a parameter still carries 1.0, so choice.parameter is set for every kind.
  KernelChoice choice{found->kind, found->parameter ? found->default_value : 1.0};
  for (const auto& [parameter, value] : parameters) {
    if (!found->parameter || parameter != found->parameter)
      throw std::invalid_argument("kernel \"" + name + "\" has no parameter \"" + parameter +
                                  "\": " + accepted_parameters(*found));
    // The condition is written as a negation so that NaN, for which every comparison is false, is
    // refused along with zero, negatives and infinities.
    if (!(std::isfinite(value) && value > 0.0))
      throw std::invalid_argument("kernel \"" + name + "\": " + parameter + " = " +
                                  number(value) + " is not finite and positive");
    // A parameter listed twice is checked both times and the later value stands: 2.0 followed by
    // 3.0 leaves 3.0.
    choice.parameter = value;
  }
  return choice;
}

template <class Scalar, int dim>
const KernelLoops<Scalar, dim>& kernel_loops(KernelKind kind) {
  // Both statics are set on the first call for each Scalar and dim, so the instruction set is
  // fixed from then on and the returned reference stays valid for the rest of the program.
  static const Isa isa = active_isa();
  static const KernelLoops<Scalar, dim> table[] = {
      compiled_loops<Scalar, dim, KernelKind::laplace>(isa),
      compiled_loops<Scalar, dim, KernelKind::log>(isa),
      compiled_loops<Scalar, dim, KernelKind::gaussian>(isa),
      compiled_loops<Scalar, dim, KernelKind::exponential>(isa),
      compiled_loops<Scalar, dim, KernelKind::matern32>(isa),
      compiled_loops<Scalar, dim, KernelKind::matern52>(isa),
      compiled_loops<Scalar, dim, KernelKind::cauchy>(isa),
      compiled_loops<Scalar, dim, KernelKind::multiquadric>(isa),
      compiled_loops<Scalar, dim, KernelKind::inverse_multiquadric>(isa),
      compiled_loops<Scalar, dim, KernelKind::yukawa>(isa),
      compiled_loops<Scalar, dim, KernelKind::thin_plate>(isa),
  };
  // This catches a missing or surplus row but not a swapped one: the rows must follow the numeric
  // order of KernelKind, because the enumerator itself is the index.
  static_assert(sizeof(table) / sizeof(table[0]) == kKernelKinds);
  return table[static_cast<int>(kind)];
}

#define VORN_INSTANTIATE(S, D) template const KernelLoops<S, D>& kernel_loops<S, D>(KernelKind);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
