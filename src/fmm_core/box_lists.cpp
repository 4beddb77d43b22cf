// Neighbour and interaction lists of one box at one level: the engine's
// members forward to the one rule of each in vorn/box_grid.hpp.
#include <cstdint>

#include "vorn/box_grid.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

// Supplies the near and far box lists from the box index and n alone; no engine state is read, so
// equal arguments give equal lists.
template <class Scalar, int dim>
BoxList VORN<Scalar, dim>::exact_calc_box_indices(const IntMultiIndex<dim>& box, int n) const {
  return neighbour_list<dim>(box, n);
}

template <class Scalar, int dim>
BoxList VORN<Scalar, dim>::multipole_calc_box_indices(const IntMultiIndex<dim>& box,
                                                      int n) const {
  return interaction_list<dim>(box, n);
}

template <class Scalar, int dim>
BoxList VORN<Scalar, dim>::multipole_calc_box_indices(const BoxMultiIndex<dim>& box,
                                                      int n) const {
  // The shared rule takes signed indices, so this overload converts first and then follows the
  // same path as the one above; the same box gives the same list through either.
  return interaction_list<dim>(signed_multi_index<dim>(box), n);
}

// The member templates are defined in a source file, so callers elsewhere link only against the
// variants instantiated here.
#define VORN_INSTANTIATE(S, D)                                                                \
  template BoxList VORN<S, D>::exact_calc_box_indices(const IntMultiIndex<D>&, int) const;    \
  template BoxList VORN<S, D>::multipole_calc_box_indices(const IntMultiIndex<D>&, int)       \
      const;                                                                                  \
  template BoxList VORN<S, D>::multipole_calc_box_indices(const BoxMultiIndex<D>&, int) const;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
