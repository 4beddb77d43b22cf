// The Python module `pyvorn`: six classes vornd1 ... vornf3 over the engine.
//
// Arrays are converted and checked while the interpreter lock is held. The
// lock is released only around a solve that runs the built-in kernel, which
// calls no Python; a user kernel is always called with the lock held.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/memory_estimate.hpp"
#include "vorn/vorn.hpp"

namespace py = pybind11;

namespace vorn {
namespace {

template <class Scalar>
using InputArray = py::array_t<Scalar, py::array::forcecast>;

// ans must be the caller's own NumPy floating array: a converted copy would
// swallow the result. The shape checks come later, in the documented order.
py::array require_float_ndarray(const py::object& ans) {
  if (!py::isinstance<py::array>(ans)) {
    throw py::type_error(
        "ans must be a writable NumPy floating-point array, got an object of type " +
        std::string(py::str(py::type::of(ans).attr("__name__"))));
  }
  py::array array = py::reinterpret_borrow<py::array>(ans);
  if (array.dtype().kind() != 'f') {
    throw py::type_error("ans must be a writable NumPy floating-point array, got dtype " +
                         std::string(py::str(array.dtype())));
  }
  return array;
}

void require_writable(const py::array& ans) {
  if (!ans.writeable())
    throw py::value_error("ans is read-only: ans must be a writable NumPy floating-point array");
}

[[noreturn]] void shape_error(const std::string& message) { throw std::runtime_error(message); }

void check_ndim(const py::array& array, const char* name, py::ssize_t expected) {
  if (array.ndim() != expected)
    shape_error(std::string(name) + " shape must be " + std::to_string(expected) + " but " +
                std::to_string(array.ndim()));
}

void check_width(const py::array& array, const char* name, int dim) {
  if (array.shape(1) != dim)
    shape_error(std::string(name) + " dimension must be " + std::to_string(dim) + " but " +
                std::to_string(array.shape(1)));
}

// Shapes in the documented order (the first failure is reported), then the
// writability of ans. source_weight is null for the unweighted form.
void check_arrays(const py::array& target, const py::array* source_weight,
                  const py::array& source, const py::array& ans, int dim) {
  check_ndim(target, "target", 2);
  if (source_weight) check_ndim(*source_weight, "source_weight", 1);
  check_ndim(source, "source", 2);
  check_ndim(ans, "ans", 1);
  check_width(target, "target", dim);
  check_width(source, "source", dim);
  if (ans.shape(0) != target.shape(0))
    shape_error("ans num " + std::to_string(ans.shape(0)) + " is different from target num " +
                std::to_string(target.shape(0)));
  if (source_weight && source.shape(0) != source_weight->shape(0))
    shape_error("source num " + std::to_string(source.shape(0)) +
                " is different from source_weight num " + std::to_string(source_weight->shape(0)));
  require_writable(ans);
}

// Rows of an (n, dim) array, read through its strides.
template <class Scalar, int dim>
PointList<Scalar, dim> read_points(const InputArray<Scalar>& array) {
  const auto view = array.template unchecked<2>();
  PointList<Scalar, dim> points(static_cast<std::size_t>(view.shape(0)));
  for (py::ssize_t i = 0; i < view.shape(0); ++i)
    for (int k = 0; k < dim; ++k) points[i][k] = view(i, k);
  return points;
}

template <class Scalar>
std::vector<Scalar> read_vector(const InputArray<Scalar>& array) {
  const auto view = array.template unchecked<1>();
  std::vector<Scalar> values(static_cast<std::size_t>(view.shape(0)));
  for (py::ssize_t i = 0; i < view.shape(0); ++i) values[i] = view(i);
  return values;
}

// NumPy's assignment writes through ans's strides and converts to its dtype.
template <class Scalar>
void write_result(py::array& ans, const std::vector<Scalar>& result) {
  py::array_t<Scalar> values(static_cast<py::ssize_t>(result.size()));
  std::copy(result.begin(), result.end(), values.mutable_data());
  ans[py::ellipsis()] = values;
}

}  // namespace

template <class Scalar, int dim>
class pyVORN : public VORN<Scalar, dim> {
 public:
  using Engine = VORN<Scalar, dim>;

  void pysolve(const InputArray<Scalar>& target, const InputArray<Scalar>& source_weight,
               const InputArray<Scalar>& source, const py::object& ans_object) {
    py::array ans = require_float_ndarray(ans_object);
    check_arrays(target, &source_weight, source, ans, dim);

    const auto targets = read_points<Scalar, dim>(target);
    const auto weights = read_vector<Scalar>(source_weight);
    const auto sources = read_points<Scalar, dim>(source);
    std::vector<Scalar> result(targets.size(), Scalar(0));
    run_engine([&] { Engine::solve(targets, weights, sources, result); });
    write_result(ans, result);
  }

  void pysolve(const InputArray<Scalar>& target, const InputArray<Scalar>& source,
               const py::object& ans_object) {
    py::array ans = require_float_ndarray(ans_object);
    check_arrays(target, nullptr, source, ans, dim);

    const auto targets = read_points<Scalar, dim>(target);
    const auto sources = read_points<Scalar, dim>(source);
    std::vector<Scalar> result(targets.size(), Scalar(0));
    run_engine([&] { Engine::solve(targets, sources, result); });
    write_result(ans, result);
  }

 private:
  template <class Work>
  void run_engine(Work&& work) {
    if (this->uses_default_kernel()) {
      py::gil_scoped_release release;
      work();
    } else {
      work();
    }
  }
};

template <class Scalar, int dim>
void make_python(py::module_& module, const std::string& type_code) {
  using Binding = pyVORN<Scalar, dim>;
  using Engine = VORN<Scalar, dim>;
  using Weighted = void (Binding::*)(const InputArray<Scalar>&, const InputArray<Scalar>&,
                                     const InputArray<Scalar>&, const py::object&);
  using Unweighted = void (Binding::*)(const InputArray<Scalar>&, const InputArray<Scalar>&,
                                       const py::object&);
  using OnePoint = std::function<Scalar(const Point<Scalar, dim>&)>;
  using TwoPoint = KernelFunction<Scalar, dim>;

  const std::string name = "vorn" + type_code + std::to_string(dim);
  py::class_<Binding>(module, name.c_str())
      .def(py::init<>())
      .def("solve", static_cast<Weighted>(&Binding::pysolve))
      .def("solve", static_cast<Unweighted>(&Binding::pysolve))
      .def("check_blas", &Engine::check_blas)
      .def("set_fn1", [](Binding& self, OnePoint f) { self.set_fn(std::move(f)); })
      .def("set_fn2", [](Binding& self, TwoPoint f) { self.set_fn(std::move(f)); })
      .def("set_solver_type", &Engine::set_solver_type)
      .def("set_nrn_N", &Engine::set_nrn_N)
      .def("set_poly_ord", &Engine::set_poly_ord)
      .def("set_Depth", &Engine::set_Depth)
      .def("set_trans_sym_flag", &Engine::set_trans_sym_flag)
      // Peak bytes a solve with these counts would allocate (None: beyond 64 bits).
      .def("_memory_estimate", [](const Binding& self, std::uint64_t n_targets,
                                  std::uint64_t n_sources, bool weighted) -> py::object {
        const MemoryEstimate e = estimate_call_memory(self, n_targets, n_sources, weighted);
        return e.representable ? py::object(py::int_(e.whole_call)) : py::object(py::none());
      }, py::arg("n_targets"), py::arg("n_sources"), py::arg("weighted") = true);
}

}  // namespace vorn

PYBIND11_MODULE(pyvorn, module) {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const vorn::insufficient_memory& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_function_call&) {
      PyErr_SetString(PyExc_RuntimeError,
                      "the kernel is empty (set_fn1 or set_fn2 was given None); "
                      "install a callable before solving");
    }
  });
  vorn::make_python<double, 1>(module, "d");
  vorn::make_python<float, 1>(module, "f");
  vorn::make_python<double, 2>(module, "d");
  vorn::make_python<float, 2>(module, "f");
  vorn::make_python<double, 3>(module, "d");
  vorn::make_python<float, 3>(module, "f");
}
