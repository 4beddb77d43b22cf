// The Python side of the user kernels of vorn/user_kernel.hpp:
//
//   set_fn1_compiled(f), set_fn2_compiled(f)  a numba cfunc or a ctypes
//       function pointer; its signature is checked and decides the form
//       (one value per call, or a batch per call);
//   set_fn1_batch(f), set_fn2_batch(f)  a Python callable that receives
//       (k, dim) arrays in the class's precision and returns k values.
//
// The kernel keeps one reference to the Python object (the cfunc or ctypes
// object that owns the function, or the callable) in UserKernel::owner; the
// type's garbage-collector hooks visit it (user_kernel_object).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/user_kernel.hpp"

namespace vorn {
namespace user_kernels {

namespace py = pybind11;

// One reference to `object`, released with the GIL when the last copy of
// the kernel goes (a solve's snapshot may hold it on another thread).
inline std::shared_ptr<const void> keep(const py::object& object) {
  PyObject* held = object.inc_ref().ptr();
  return std::shared_ptr<const void>(held, [](const void* p) {
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
  });
}

template <class Scalar, int dim>
PyObject* held_object(const UserKernel<Scalar, dim>& kernel) {
  return static_cast<PyObject*>(const_cast<void*>(kernel.owner.get()));
}

// ---- compiled functions ------------------------------------------------------

inline std::string signature_text(UserKernelForm form, int dim) {
  const auto list = [&](const char* name) {
    std::string text;
    for (int k = 0; k < dim; ++k)
      text += std::string(k ? ", " : "") + "double " + name + std::to_string(k);
    return text;
  };
  switch (form) {
    case UserKernelForm::one_point:
      return "double f(" + list("d") + ")";
    case UserKernelForm::two_point:
      return "double f(" + list("x") + ", " + list("y") + ")";
    case UserKernelForm::one_point_batch:
      return "void f(const double* d, int64 k, double* out)";
    case UserKernelForm::two_point_batch:
      return "void f(const double* x, const double* y, int64 k, double* out)";
  }
  return "";
}

// The argument and return types of a form, as numba spells them.
inline std::vector<std::string> numba_arguments(UserKernelForm form, int dim) {
  switch (form) {
    case UserKernelForm::one_point:
      return std::vector<std::string>(dim, "float64");
    case UserKernelForm::two_point:
      return std::vector<std::string>(2 * dim, "float64");
    case UserKernelForm::one_point_batch:
      return {"float64*", "int64", "float64*"};
    case UserKernelForm::two_point_batch:
      return {"float64*", "float64*", "int64", "float64*"};
  }
  return {};
}

inline bool is_batch(UserKernelForm form) {
  return form == UserKernelForm::one_point_batch || form == UserKernelForm::two_point_batch;
}

inline bool numba_matches(const py::object& signature, UserKernelForm form, int dim) {
  const std::vector<std::string> expected = numba_arguments(form, dim);
  const py::tuple arguments = py::tuple(signature.attr("args"));
  if (arguments.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (py::str(arguments[i]).cast<std::string>() != expected[i]) return false;
  const std::string returned = py::str(signature.attr("return_type"));
  return returned == (is_batch(form) ? "none" : "float64");
}

inline bool ctypes_matches(const py::object& f, UserKernelForm form, int dim) {
  const py::module_ ctypes = py::module_::import("ctypes");
  const py::object c_double = ctypes.attr("c_double");
  const py::object pointer = ctypes.attr("POINTER")(c_double);
  const auto is_int64 = [&](const py::handle& type) {
    for (const char* name : {"c_int64", "c_longlong"})
      if (type.is(ctypes.attr(name))) return true;
    return false;
  };
  const py::object argtypes = f.attr("argtypes");
  const py::object restype = f.attr("restype");
  if (argtypes.is_none()) return false;
  const py::tuple arguments = py::tuple(argtypes);
  const std::vector<std::string> expected = numba_arguments(form, dim);
  if (arguments.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const py::handle type = arguments[i];
    const bool ok = expected[i] == "float64"    ? type.is(c_double)
                    : expected[i] == "float64*" ? type.is(pointer)
                                                : is_int64(type);
    if (!ok) return false;
  }
  return is_batch(form) ? restype.is_none() : restype.is(c_double);
}

// Whether a ctypes function pointer was made from a Python callable (its
// objects hold the callback thunk), also through ctypes.cast.
inline bool wraps_python_callable(const py::handle& object, int depth = 0) {
  if (depth > 8 || !py::hasattr(object, "_objects")) return false;
  const py::object objects = object.attr("_objects");
  if (!py::isinstance<py::dict>(objects)) return false;
  for (const auto& item : py::reinterpret_borrow<py::dict>(objects)) {
    const py::handle value = item.second;
    if (py::str(py::type::of(value).attr("__name__")).cast<std::string>() == "CThunkObject")
      return true;
    if (wraps_python_callable(value, depth + 1)) return true;
  }
  return false;
}

// The kernel for set_fn1_compiled (two_point false) or set_fn2_compiled.
template <class Scalar, int dim>
UserKernel<Scalar, dim> compiled_kernel(const py::object& f, bool two_point,
                                        const std::string& method) {
  const UserKernelForm scalar = two_point ? UserKernelForm::two_point : UserKernelForm::one_point;
  const UserKernelForm batch =
      two_point ? UserKernelForm::two_point_batch : UserKernelForm::one_point_batch;
  const std::string expected = method +
                               ": expected a numba cfunc or a ctypes function pointer with the "
                               "signature " +
                               signature_text(scalar, dim) + " or " + signature_text(batch, dim);
  UserKernel<Scalar, dim> kernel;
  std::uintptr_t address = 0;
  const py::module_ ctypes = py::module_::import("ctypes");
  if (py::hasattr(f, "address") && py::hasattr(f, "_sig")) {  // a numba cfunc
    const py::object signature = f.attr("_sig");
    if (numba_matches(signature, scalar, dim)) {
      kernel.form = scalar;
    } else if (numba_matches(signature, batch, dim)) {
      kernel.form = batch;
    } else {
      throw py::type_error(expected + "; got a cfunc of signature " +
                           py::str(signature).cast<std::string>());
    }
    address = f.attr("address").cast<std::uintptr_t>();
  } else if (py::isinstance(f, ctypes.attr("_CFuncPtr"))) {
    if (wraps_python_callable(f))
      throw py::type_error(
          method +
          ": this ctypes function pointer wraps a Python function, which would run with "
          "the GIL and lose its exceptions; use " +
          (two_point ? "set_fn2_batch" : "set_fn1_batch") +
          " (a vectorised Python kernel) or set_fn1/set_fn2 instead");
    if (ctypes_matches(f, scalar, dim)) {
      kernel.form = scalar;
    } else if (ctypes_matches(f, batch, dim)) {
      kernel.form = batch;
    } else {
      throw py::type_error(expected + "; got restype " +
                           py::repr(f.attr("restype")).cast<std::string>() + ", argtypes " +
                           py::repr(f.attr("argtypes")).cast<std::string>());
    }
    const py::object value = ctypes.attr("cast")(f, ctypes.attr("c_void_p")).attr("value");
    if (!value.is_none()) address = value.cast<std::uintptr_t>();
  } else {
    throw py::type_error(expected + "; got an object of type " +
                         py::str(py::type::of(f).attr("__name__")).cast<std::string>());
  }
  if (address == 0) throw py::value_error(method + ": the function pointer is null");
  kernel.address = reinterpret_cast<void*>(address);
  kernel.owner = keep(f);
  return kernel;
}

// ---- vectorised Python callables ----------------------------------------------------

// out = the k values f returned: a real array of shape (k,), converted to
// Scalar through double (as a per-pair kernel's float is).
template <class Scalar>
void read_values(const py::object& returned, std::size_t k, Scalar* out, const char* method) {
  py::array values = py::isinstance<py::array>(returned)
                         ? py::reinterpret_borrow<py::array>(returned)
                         : py::array(py::module_::import("numpy").attr("asarray")(returned));
  const char kind = values.dtype().kind();
  const std::string wanted = std::string("the kernel given to ") + method +
                             " must return a real array of shape (" + std::to_string(k) +
                             ",), one value per row";
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw py::type_error(wanted + "; got dtype " + py::str(values.dtype()).cast<std::string>());
  if (values.ndim() != 1 || values.shape(0) != static_cast<py::ssize_t>(k)) {
    std::string shape = "(";
    for (py::ssize_t i = 0; i < values.ndim(); ++i)
      shape += (i ? ", " : "") + std::to_string(values.shape(i));
    if (values.ndim() == 1) shape += ",";
    throw py::value_error(wanted + "; got shape " + shape + ")");
  }
  const auto converted = py::array_t<double, py::array::forcecast>::ensure(values);
  if (!converted) throw py::error_already_set();
  const auto view = converted.template unchecked<1>();
  for (std::size_t p = 0; p < k; ++p) out[p] = static_cast<Scalar>(view(p));
}

template <class Scalar, int dim>
py::array_t<Scalar> rows(const Scalar* data, std::size_t k) {
  py::array_t<Scalar> array({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(dim)});
  std::copy(data, data + k * dim, array.mutable_data());
  return array;
}

// UserKernel::Callback for a Python callable (context): called with the GIL
// held (the binding keeps it for solves with such a kernel); an exception
// from f propagates.
template <class Scalar, int dim, bool one_point>
void call_batch(const void* context, const Scalar* a, const Scalar* b, std::size_t k,
                Scalar* out) {
  PyObject* callable = static_cast<PyObject*>(const_cast<void*>(context));
  const py::array_t<Scalar> first = rows<Scalar, dim>(a, k);
  PyObject* result;
  if constexpr (one_point) {
    result = PyObject_CallOneArg(callable, first.ptr());
  } else {
    const py::array_t<Scalar> second = rows<Scalar, dim>(b, k);
    PyObject* arguments[] = {first.ptr(), second.ptr()};
    result = PyObject_Vectorcall(callable, arguments, 2, nullptr);
  }
  if (!result) throw py::error_already_set();
  read_values<Scalar>(py::reinterpret_steal<py::object>(result), k, out,
                      one_point ? "set_fn1_batch" : "set_fn2_batch");
}

template <class Scalar, int dim>
UserKernel<Scalar, dim> batch_kernel(const py::function& f, bool two_point) {
  UserKernel<Scalar, dim> kernel;
  kernel.form = two_point ? UserKernelForm::two_point_batch : UserKernelForm::one_point_batch;
  kernel.callback = two_point ? &call_batch<Scalar, dim, false> : &call_batch<Scalar, dim, true>;
  kernel.context = f.ptr();
  kernel.owner = keep(f);
  return kernel;
}

// The `kernel` property's name for a user kernel.
template <class Scalar, int dim>
const char* kind_name(const UserKernel<Scalar, dim>& kernel) {
  return kernel.compiled() ? "compiled" : "python_batch";
}

}  // namespace user_kernels
}  // namespace vorn
