// Engine state, settings and the solver dispatch.
#include <string>
#include <utility>

#include "vorn/fatal.hpp"
#include "vorn/timing.hpp"
#include "vorn/vorn.hpp"

namespace vorn {

template <class Scalar, int dim>
VORN<Scalar, dim>::VORN() : fn(DefaultKernel<Scalar, dim>{}) {}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_fn(Kernel f) {
  fn = std::move(f);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_fn(OnePointFunction g) {
  if (!g) {
    fn = nullptr;
    return;
  }
  fn = [g = std::move(g)](const point_type& x, const point_type& y) {
    point_type d;
    for (int k = 0; k < dim; ++k) d[k] = x[k] - y[k];
    return g(d);
  };
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_solver_type(const std::string& keyword) {
  solver_type = keyword;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_nrn_N(int value) {
  nrn_N = value;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_poly_ord(int value) {
  poly_ord = value;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_Depth(int value) {
  Depth = value;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::set_trans_sym_flag(int value) {
  trans_sym_flag = value;
}

template <class Scalar, int dim>
bool VORN<Scalar, dim>::check_blas() const {
  return false;
}

template <class Scalar, int dim>
bool VORN<Scalar, dim>::uses_default_kernel() const {
  return fn.template target<DefaultKernel<Scalar, dim>>() != nullptr;
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::add_stage_time(const std::string& key, std::int64_t elapsed_ns) {
  timing[key] += whole_milliseconds(elapsed_ns);
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::solve(const point_list& target, const point_list& source,
                              vector_type& ans) {
  if (solver_type == "exact") return exact(target, source, ans);
  if (solver_type == "exact_matvec") return exact_matvec(target, source, ans);
  if (solver_type == "nrnmm") return nrnmm(target, source, ans);
  if (solver_type == "tree") return tree(target, source, ans);
  if (solver_type == "fmm") return fmm(target, source, ans);
  VORN_FATAL("%s:%d ERROR : solve type %s not undefined\n", solver_type.c_str());
}

template <class Scalar, int dim>
void VORN<Scalar, dim>::solve(const point_list& target, const vector_type& source_weight,
                              const point_list& source, vector_type& ans) {
  const std::int64_t start = wall_clock_ns();
  if (solver_type == "exact") {
    exact(target, source_weight, source, ans);
  } else if (solver_type == "exact_matvec") {
    exact_matvec(target, source_weight, source, ans);
  } else if (solver_type == "nrnmm") {
    nrnmm(target, source_weight, source, ans);
  } else if (solver_type == "tree") {
    tree(target, source_weight, source, ans);
  } else if (solver_type == "fmm") {
    fmm(target, source_weight, source, ans);
  } else {
    VORN_FATAL("%s:%d ERROR : solve type %s not undefined\n", solver_type.c_str());
  }
  const std::int64_t elapsed = wall_clock_ns() - start;
  timing["total time(" + solver_type + ")"] = whole_milliseconds(elapsed);
}

#define VORN_INSTANTIATE(S, D) template class VORN<S, D>;
VORN_FOR_EACH_VARIANT(VORN_INSTANTIATE)
#undef VORN_INSTANTIATE

}  // namespace vorn
