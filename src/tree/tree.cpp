// Placeholder until the tree driver lands.
#include "vorn/fatal.hpp"
#include "vorn/vorn.hpp"
namespace vorn {
template <class Scalar, int dim>
void VORN<Scalar, dim>::tree(const point_list&, const vector_type&, const point_list&, vector_type&) {
  VORN_FATAL("%s:%d ERROR : solve type %s not undefined\n", solver_type.c_str());
}
template <class Scalar, int dim>
void VORN<Scalar, dim>::tree(const point_list& t, const point_list& s, vector_type& a) {
  tree(t, vector_type(s.size(), Scalar(1)), s, a);
}
#define VORN_INSTANTIATE(S, D) \
  template void VORN<S, D>::tree(const PointList<S, D>&, const std::vector<S>&, const PointList<S, D>&, std::vector<S>&); \
  template void VORN<S, D>::tree(const PointList<S, D>&, const PointList<S, D>&, std::vector<S>&);
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
}  // namespace vorn
