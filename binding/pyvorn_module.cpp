// The Python module `pyvorn`: six classes vornd1 ... vornf3 over the engine.
//
// Arrays are converted and checked while the interpreter lock is held; the
// engine reads C-contiguous arrays of the class's dtype in place (InputValues)
// and writes the result into a buffer, copied into ans after the solve. Every
// solve runs on a snapshot of the object's settings and kernel, taken with
// the lock held; the lock is released only around a solve that runs a
// compiled kernel (the built-in 1/r, one chosen with set_kernel, or a
// compiled user function: binding/user_kernels.hpp), which calls no Python;
// a Python kernel (per pair or vectorised) is always called with the lock
// held. A solve started on the main thread polls for signals (Ctrl-C) while
// it runs; the same polls report its progress (set_progress) from any thread.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/isa.hpp"
#include "vorn/m2l_compression.hpp"
#include "vorn/monitor.hpp"
#include "vorn/memory_estimate.hpp"
#include "vorn/vorn.hpp"
#include "vorn/tolerance_model.hpp"
#include "user_kernels.hpp"

namespace py = pybind11;

namespace vorn {
namespace {

// Asks pybind11 to convert the dtype but not the layout, so an array of the class's dtype arrives
// as it lies, with any strides, while a list or another dtype arrives as a new converted array.
// Code taking an InputArray must therefore go through strides, or test usable_in_place before it
// treats data() as a plain run of values.
template <class Scalar>
using InputArray = py::array_t<Scalar, py::array::forcecast>;

// ans must be the caller's own NumPy floating array: a converted copy would
// swallow the result. The shape checks come later, in the documented order.
py::array require_float_ndarray(const py::object& ans) {
  // The test is on the object itself, before any cast, because a pybind11 cast to py::array would
  // accept a list by building a new array from it.
  if (!py::isinstance<py::array>(ans)) {
    throw py::type_error(
        "ans must be a writable NumPy floating-point array, got an object of type " +
        std::string(py::str(py::type::of(ans).attr("__name__"))));
  }
  // Borrowing adds a reference to the caller's own array without converting it, so whatever
  // write_result stores later lands in the memory the caller sees.
  py::array array = py::reinterpret_borrow<py::array>(ans);
  // Kind 'f' covers the real floating dtypes of any width, float16 and long double included, and
  // leaves out integers and complex. An ans whose width differs from Scalar passes here and is
  // converted by the assignment in write_result.
  if (array.dtype().kind() != 'f') {
    throw py::type_error("ans must be a writable NumPy floating-point array, got dtype " +
                         std::string(py::str(array.dtype())));
  }
  return array;
}

// Kept apart from require_float_ndarray so that check_arrays and PyPlan::solve can run it after
// their shape checks: a read-only ans of the wrong length is reported for its length first.
void require_writable(const py::array& ans) {
  if (!ans.writeable())
    throw py::value_error("ans is read-only: ans must be a writable NumPy floating-point array");
}

// pybind11 turns std::runtime_error into RuntimeError, the type the solve docstring promises for
// wrong shapes. Code that wants ValueError throws py::value_error instead, as PyPlan::solve does
// for its weights and ans.
[[noreturn]] void shape_error(const std::string& message) { throw std::runtime_error(message); }

// The "shape" in the message is the number of dimensions: a target of shape (5,) gives "target
// shape must be 2 but 1". It has to run before anything reads shape(1), since pybind11 raises an
// index error of its own for an axis the array does not have.
void check_ndim(const py::array& array, const char* name, py::ssize_t expected) {
  if (array.ndim() != expected)
    shape_error(std::string(name) + " shape must be " + std::to_string(expected) + " but " +
                std::to_string(array.ndim()));
}

// Needs an array already known to have two dimensions. The second axis must equal dim exactly,
// because read_points and InputValues take dim Scalars per row without looking at the width again.
void check_width(const py::array& array, const char* name, int dim) {
  if (array.shape(1) != dim)
    shape_error(std::string(name) + " dimension must be " + std::to_string(dim) + " but " +
                std::to_string(array.shape(1)));
}

// Shapes in the documented order (the first failure is reported), then the
// writability of ans. source_weight is null for the unweighted form.
void check_arrays(const py::array& target, const py::array* source_weight,
                  const py::array& source, const py::array& ans, int dim) {
  // The dimension counts of the arrays come first, then the widths, then the lengths. With a
  // target of shape (5,) and an ans of length 7 the caller hears about the target's dimensions,
  // not about the lengths. The later checks read shape(0) and shape(1), so they rely on the
  // earlier ones having passed.
  check_ndim(target, "target", 2);
  // A null pointer stands for the unweighted form, which skips this check and the comparison of
  // source and weight lengths below.
  if (source_weight) check_ndim(*source_weight, "source_weight", 1);
  check_ndim(source, "source", 2);
  check_ndim(ans, "ans", 1);
  check_width(target, "target", dim);
  check_width(source, "source", dim);
  // An ans longer or shorter than the target is refused, also when broadcasting could have filled
  // it: write_result copies the result straight into ans and needs equal lengths.
  if (ans.shape(0) != target.shape(0))
    shape_error("ans num " + std::to_string(ans.shape(0)) + " is different from target num " +
                std::to_string(target.shape(0)));
  // The engine pairs weight j with source j, so the two lengths must agree before their views are
  // built.
  if (source_weight && source.shape(0) != source_weight->shape(0))
    shape_error("source num " + std::to_string(source.shape(0)) +
                " is different from source_weight num " + std::to_string(source_weight->shape(0)));
  // Last on purpose: this one raises ValueError where the checks above raise RuntimeError, so its
  // place decides which exception type a doubly wrong ans gives.
  require_writable(ans);
}

// Element (i, k) of an array, read through its strides as bytes (the array
// need not be aligned).
template <class Scalar>
Scalar element_at(const InputArray<Scalar>& array, py::ssize_t i, py::ssize_t k) {
  // Strides are in bytes, hence the char pointer, and may be negative for a reversed slice. For a
  // float64 array of shape (5, 3) in Fortran order the strides are (8, 40), and element (2, 1)
  // lies 2 * 8 + 1 * 40 = 56 bytes in. For a one-dimensional array k is ignored. No bounds are
  // checked: i and k must lie inside the shape.
  const char* at = reinterpret_cast<const char*>(array.data()) + i * array.strides(0) +
                   (array.ndim() > 1 ? k * array.strides(1) : 0);
  Scalar value;
  // memcpy instead of a dereference, because the address may not be a multiple of alignof(Scalar),
  // for example in a field of a packed record array, and a direct load from it would be undefined
  // behaviour.
  std::memcpy(&value, at, sizeof(Scalar));
  return value;
}

// Rows of an (n, dim) array, read through its strides.
template <class Scalar, int dim>
PointList<Scalar, dim> read_points(const InputArray<Scalar>& array) {
  // One Point per row; zero rows give an empty list. The loop reads dim values of every row, so
  // the caller must have checked the width. The result shares no memory with the array, which is
  // why make_plan can hand it to a plan that outlives the call.
  PointList<Scalar, dim> points(static_cast<std::size_t>(array.shape(0)));
  for (py::ssize_t i = 0; i < array.shape(0); ++i)
    for (int k = 0; k < dim; ++k) points[i][k] = element_at(array, i, k);
  return points;
}

// The one-dimensional counterpart of read_points, for weights whose memory cannot be read as it
// lies. The column index passed on is 0 and has no effect, since element_at adds the second stride
// only to arrays with more than one dimension.
template <class Scalar>
std::vector<Scalar> read_vector(const InputArray<Scalar>& array) {
  std::vector<Scalar> values(static_cast<std::size_t>(array.shape(0)));
  for (py::ssize_t i = 0; i < array.shape(0); ++i) values[i] = element_at(array, i, 0);
  return values;
}

// True when the engine can read (or write) the array's memory as it lies:
// C-contiguous and aligned (its dtype is the engine's, checked by the caller).
bool usable_in_place(const py::array& array) {
  // Both flags are needed. A slice such as a[::2] is aligned but not contiguous, so a plain
  // pointer would read the skipped elements; a column of a packed record can be contiguous only by
  // accident and still be unaligned. The dtype is not looked at here, so a caller must know it
  // before it casts the pointer.
  const int flags = array.flags();
  return (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) &&
         (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

// An input as the engine reads it: rows of dim Scalars (Item = Point) or
// values (Item = Scalar). A C-contiguous, aligned array of the class's dtype
// is read in place and the reference held here keeps it alive for the call
// (the GIL may be released meanwhile: the caller must not change the array
// from another thread during the solve); any other array is read once,
// through its strides, into a copy. Neither copied nor moved: view() may
// point into copy_.
template <class Scalar, class Item>
class InputValues {
 public:
  // Expects an array whose dimensions and width were already checked: an (n, dim) array for
  // points, an (n,) array for values. Either branch leaves view_ with n items, where n is
  // shape(0).
  explicit InputValues(const InputArray<Scalar>& array) : array_(array) {
    // The cast in the branch for arrays read in place treats n * dim Scalars as n Items. That
    // holds only if an Item is as strictly aligned as a Scalar and its size is a whole number of
    // Scalars, so a padded or over-aligned Point stops the build here.
    static_assert(sizeof(Item) % sizeof(Scalar) == 0 && alignof(Item) == alignof(Scalar),
                  "rows must be plain runs of Scalars");
    // The number of Scalars per row, recovered from the sizes: a point of three doubles gives 24 /
    // 8 = 3, a plain Scalar gives 1.
    constexpr int width = static_cast<int>(sizeof(Item) / sizeof(Scalar));
    if (usable_in_place(array)) {
      // The view counts rows, not Scalars: a (1000, 3) array becomes 1000 Items. Nothing is copied
      // and copy_ stays empty.
      view_ = ConstView<Item>(reinterpret_cast<const Item*>(array.data()),
                              static_cast<std::size_t>(array.shape(0)));
      return;
    }
    // if constexpr, because copy_ is a vector of Item and just one of the two readers returns that
    // type; with an ordinary if both assignments would have to compile.
    if constexpr (std::is_same_v<Item, Scalar>) {
      copy_ = read_vector<Scalar>(array);
    } else {
      copy_ = read_points<Scalar, width>(array);
    }
    // Set after copy_ has been filled, since filling it replaces its buffer. From here on copy_
    // must not grow or be reassigned, or view_ would point at freed memory.
    view_ = ConstView<Item>(copy_);
  }
  InputValues(const InputValues&) = delete;
  InputValues& operator=(const InputValues&) = delete;

  ConstView<Item> view() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  // A reference to the Python array, so creating and destroying an InputValues changes a reference
  // count and needs the GIL. Callers that release the lock do so in a scope that ends before this
  // object does.
  InputArray<Scalar> array_;
  std::vector<Item> copy_;
  ConstView<Item> view_;
};

// Rows for points, single values for weights. A point in one dimension is still a Point and not a
// Scalar, so the one-dimensional classes also take points of shape (n, 1) and read them with
// read_points.
template <class Scalar, int dim>
using InputPoints = InputValues<Scalar, Point<Scalar, dim>>;
template <class Scalar>
using InputWeights = InputValues<Scalar, Scalar>;

// Writes the result into ans once: copied straight into a C-contiguous,
// aligned ans of the engine's dtype, otherwise handed to NumPy's assignment,
// which writes through ans's strides and converts to its dtype.
template <class Scalar>
void write_result(py::array& ans, const std::vector<Scalar>& result) {
  // The dtype test guards the cast below: require_float_ndarray lets any floating dtype through,
  // and copying doubles into the buffer of a float32 ans would write twice the bytes it holds. An
  // ans that fails either test takes the assignment at the end.
  if (py::isinstance<py::array_t<Scalar>>(ans) && usable_in_place(ans)) {
    // Assumes ans holds result.size() elements, which the callers' shape checks establish. As this
    // runs after the solve, an ans that shares memory with an input cannot disturb the sums while
    // they are being formed.
    std::copy(result.begin(), result.end(), static_cast<Scalar*>(ans.mutable_data()));
    return;
  }
  // A NumPy view of the result's memory (no copy), alive only for the assignment.
  const py::capsule owner(result.data(), [](void*) {});
  // Passing a base object makes pybind11 wrap the given memory; without one it would allocate and
  // copy. The capsule's destructor does nothing because the vector still owns the buffer, so this
  // array must not outlive result.
  const py::array_t<Scalar> values(static_cast<py::ssize_t>(result.size()), result.data(), owner);
  // NumPy's own item assignment, equal to ans[...] = values in Python. It follows ans's strides
  // and casts to its dtype, so a float32 result is widened into a float64 ans and a double result
  // is rounded into a float32 one.
  ans[py::ellipsis()] = values;
}

// A point as a new list of Python floats.
template <class Scalar, int dim>
py::object as_list(const Point<Scalar, dim>& p) {
  // Called for each point handed to a Python kernel, with the GIL held. A fresh list is made each
  // time, so a kernel may keep or change its argument without affecting later calls.
  PyObject* list = PyList_New(dim);
  if (!list) throw py::error_already_set();
  // Ownership is taken before the loop so that a failing PyFloat_FromDouble releases the
  // half-filled list. Its unset slots are still null, which the list's own deallocation allows
  // for.
  py::object owned = py::reinterpret_steal<py::object>(list);
  for (int k = 0; k < dim; ++k) {
    PyObject* value = PyFloat_FromDouble(static_cast<double>(p[k]));
    if (!value) throw py::error_already_set();
    // PyList_SET_ITEM steals the reference to value and does not release what the slot held
    // before. That is right only for a new list whose slots are empty, and value must not be
    // released again here.
    PyList_SET_ITEM(list, k, value);
  }
  return owned;
}

// A kernel's return value as a Scalar. Objects that define __float__ (or
// __index__) are converted by it, and an exception it raises reaches the
// caller as raised; anything else goes through pybind11's conversion, with
// its "Unable to cast" error.
template <class Scalar>
Scalar kernel_value(const py::object& value) {
  // Turns what a kernel returned into a Scalar in three steps: an exact float is read directly, an
  // object with a numeric slot is asked for its value, and the rest is left to pybind11. For the
  // float classes the double is rounded to float at the end.
  PyObject* object = value.ptr();
  if (PyFloat_CheckExact(object)) return static_cast<Scalar>(PyFloat_AS_DOUBLE(object));
  // tp_as_number is null for types without number methods, so it is tested before its slots. NumPy
  // scalars and arrays have nb_float and go this way; None and strings have neither slot and reach
  // the cast below.
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number && (number->nb_float || number->nb_index)) {
    const double converted = PyFloat_AsDouble(object);
    // -1.0 is PyFloat_AsDouble's error return but also a value a kernel may well give, so the
    // error indicator decides. A kernel that returns an integer -1 passes with the value -1.0.
    if (converted == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<Scalar>(converted);
  }
  // Reached by objects with neither slot, such as None from a kernel that forgot its return
  // statement. The cast then throws and the solve ends with an exception instead of a made-up
  // value.
  return value.cast<Scalar>();
}

// A Python callable installed as the kernel: f(x - y) (one-point form) or
// f(x, y) (two-point form), each point passed as a list of floats. The
// engine's std::function owns the only reference the object holds to it, and
// the type's garbage-collector hooks visit that reference, so a kernel that
// refers back to its engine does not keep the pair alive.
template <class Scalar, int dim>
struct PythonKernel {
  // Copying or destroying this struct changes the callable's reference count, and so does copying
  // an engine that holds it. Snapshots of an engine with a Python kernel must therefore be made
  // and dropped with the GIL held.
  py::object callable;
  bool one_point;

  // Called with the GIL held: the binding keeps it for every solve that runs
  // a Python kernel.
  Scalar operator()(const Point<Scalar, dim>& x, const Point<Scalar, dim>& y) const {
    // A new reference or null, as usual for CPython calls. Both branches fill it, so the error
    // check and the conversion below serve the two forms alike.
    PyObject* result;
    if (one_point) {
      Point<Scalar, dim> d;
      // The difference is taken in the class's precision before it is widened to Python floats.
      // For x = (3, 1) and y = (1, 1) the kernel receives the list [2.0, 0.0].
      for (int k = 0; k < dim; ++k) d[k] = x[k] - y[k];
      const py::object difference = as_list<Scalar, dim>(d);
      result = PyObject_CallOneArg(callable.ptr(), difference.ptr());
    } else {
      const py::object first = as_list<Scalar, dim>(x), second = as_list<Scalar, dim>(y);
      PyObject* arguments[] = {first.ptr(), second.ptr()};
      // Two positional arguments and no keyword names. The array holds borrowed pointers, so first
      // and second have to stay alive until the call returns; they are destroyed at the end of
      // this block.
      result = PyObject_Vectorcall(callable.ptr(), arguments, 2, nullptr);
    }
    // A null result means the callable raised. error_already_set takes that exception over from
    // the interpreter and carries it through the engine as a C++ exception, and pybind11 restores
    // it for the caller.
    if (!result) throw py::error_already_set();
    // The call's new reference is stolen into a py::object, so it is dropped once the value has
    // been read, also when kernel_value throws.
    return kernel_value<Scalar>(py::reinterpret_steal<py::object>(result));
  }
};

// What an object's solves report their progress to (set_progress): nothing
// (False, the default), a callable receiving (phase, done, total), or (True)
// tqdm bars made for each solve and closed after it (pyvorn/_progress.py).
class ProgressOption {
 public:
  // Keeps at most one of callable_ and bars_ set. True and False are recognised by identity, so 1
  // or 0 is not taken for them: neither is callable, and both end in the TypeError. The method
  // argument is the name that starts that message, so plans and engines can share this code.
  void set(const py::object& value, const std::string& method) {
    if (value.is_none() || value.ptr() == Py_False) {
      callable_ = py::object();
      bars_ = false;
    } else if (value.ptr() == Py_True) {
      callable_ = py::object();
      bars_ = true;
    } else if (PyCallable_Check(value.ptr())) {
      callable_ = value;
      bars_ = false;
    } else {
      // Thrown before either member is touched, so a refused value leaves the previous setting in
      // force.
      throw py::type_error(method + ": progress must be True, False, None or a callable "
                           "f(phase, done, total), got an object of type " +
                           std::string(py::str(py::type::of(value).attr("__name__"))));
    }
  }
  // False, True or the callable.
  py::object value() const {
    // What is returned can be given to set again with the same effect. None is not remembered as
    // such: after set(None) this gives False.
    if (callable_) return callable_;
    return py::bool_(bars_);
  }
  bool bars() const { return bars_; }
  const py::object& callable() const { return callable_; }
  // The Python object held (garbage collector), if any.
  PyObject* held() const { return callable_ ? callable_.ptr() : nullptr; }
  // Moved out for tp_clear: the callable's destructor may run arbitrary code.
  py::object release() {
    // The moved-from py::object is null, so afterwards the option reads as False and held() gives
    // null. The caller decides when the returned reference dies, and should have its own object in
    // a consistent state by then.
    bars_ = false;
    return std::move(callable_);
  }

 private:
  // Null, not None, when there is no callable. held(), value() and SignalMonitor::shows_progress
  // test for null, and None would count as a callable to them.
  py::object callable_;
  bool bars_ = false;
};

// Polls Python's signal handlers on behalf of a solve started on the main
// thread and, when given a progress callable, reports progress to it from
// the same polls (on any thread). The exception a handler or the callable
// raises (KeyboardInterrupt for Ctrl-C) is kept and raised once the solve
// has unwound.
class SignalMonitor : public Monitor {
 public:
  // progress must be null when nothing is to be reported. check_signals is true just for solves
  // started on the main thread, the only thread on which Python runs signal handlers.
  SignalMonitor(py::object progress, bool check_signals)
      : progress_(std::move(progress)), check_signals_(check_signals) {}

  bool should_stop() override {
    // Works in both modes of run_monitored: it takes the lock when the solve runs without it, and
    // nests harmlessly when the calling thread already holds it.
    py::gil_scoped_acquire gil;
    return signalled();
  }
  // A null test, so a None object would count as something to report to. run_monitored avoids that
  // by passing on the bars only when they are not None.
  bool shows_progress() const override { return static_cast<bool>(progress_); }
  bool report(const Progress& progress) override {
    py::gil_scoped_acquire gil;
    // Signals are looked at before the progress reading is examined, so Ctrl-C stops the solve
    // also while the phase and the counts stand still.
    if (signalled()) return true;
    // Between phases, and a reading already given, call nothing.
    if (!progress.phase) return false;
    // Two polls that both read 40 of 100 in the same phase give one call; the next call comes when
    // the phase, done or total changes. A callable can rely on not seeing the same reading twice
    // in a row.
    if (progress.phase == last_.phase && progress.done == last_.done &&
        progress.total == last_.total)
      return false;
    last_ = progress;
    try {
      progress_(progress.phase, progress.done, progress.total);
    } catch (py::error_already_set& error) {
      // The exception is stored instead of being thrown through the engine from inside a poll.
      // Returning true asks the solve to stop, and raise() throws the stored exception once the
      // solve has unwound. It is held by pointer so that it can be absent.
      raised_ = std::make_unique<py::error_already_set>(std::move(error));
      return true;
    }
    return false;
  }
  [[noreturn]] void raise() {
    // Throws the stored exception of the handler or the callable. The KeyboardInterrupt below
    // covers a stop for which none was stored. Needs the GIL, which run_monitored holds again by
    // the time it gets here.
    if (raised_) throw *raised_;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }

 private:
  bool signalled() {
    // A return of 0 means that no handler raised: a handler that merely sets a flag runs and the
    // solve goes on. With check_signals_ false the interpreter is not asked at all.
    if (!check_signals_ || PyErr_CheckSignals() == 0) return false;
    // The default constructor of error_already_set fetches the pending Python exception and clears
    // the indicator, so the solve can unwind without an error set in the interpreter.
    raised_ = std::make_unique<py::error_already_set>();
    return true;
  }

  py::object progress_;
  bool check_signals_;
  Progress last_;
  std::unique_ptr<py::error_already_set> raised_;
};

bool on_main_thread() {
  // Looked up once per process, at the first solve, and kept: the main thread's identifier does
  // not change. Importing and calling Python here needs the GIL, so run_monitored asks before it
  // releases the lock.
  static const unsigned long main_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main_ident;
}

// The tqdm bars of one solve (progress True): None when tqdm cannot be
// imported (pyvorn._progress then warns once).
py::object make_progress_bars() { return py::module_::import("pyvorn._progress").attr("make_bars")(); }

// Closes the bars of a solve. After a failure the solve's own exception
// wins: an error while closing is then reported as unraisable.
void close_progress_bars(const py::object& bars, bool after_failure) {
  // None stands for no bars, either because none were asked for or because tqdm is missing, so
  // callers need not test for it.
  if (bars.is_none()) return;
  if (!after_failure) {
    // After a successful evaluation an error from closing goes to the caller like any other.
    // run_monitored returns before the callers write their results, so ans is then still
    // unchanged.
    bars.attr("close")();
    return;
  }
  try {
    bars.attr("close")();
  } catch (py::error_already_set& error) {
    // The error goes to Python's unraisable hook and stops there, which leaves the solve's own
    // exception free to continue. Throwing it from here would replace the more useful one.
    error.discard_as_unraisable("closing the progress bars of a failed solve");
  }
}

// Set for the duration of a solve; a second solve on the same object is
// refused rather than made to wait (waiting could deadlock on the GIL).
class SolvingFlag {
 public:
  // The flag is a plain bool, not an atomic: the GIL serialises access to it, so this object must
  // be created and destroyed with the lock held. If the constructor throws, the destructor does
  // not run, and the flag of the solve already under way stays set.
  SolvingFlag(bool& flag, const std::string& class_name) : flag_(flag) {
    if (flag) {
      // Also reached on a single thread when a Python kernel or a progress callable calls solve on
      // the object that is calling it.
      throw std::runtime_error(
          class_name +
          ".solve: this object is already running a solve (started from another thread, or "
          "called again from inside its own kernel); use a separate object for each "
          "concurrent solve");
    }
    flag = true;
  }
  // Runs on the way out of every solve, exceptions included, so a failed or interrupted solve
  // leaves the object ready for the next one.
  ~SolvingFlag() { flag_ = false; }

 private:
  // Refers to a member of the binding object, which therefore has to outlive the solve; the Python
  // call holds a reference to that object meanwhile.
  bool& flag_;
};

// Runs work with the GIL released when `release_gil` (no Python may be
// called), polling Python's signal handlers when started on the main thread
// and reporting progress as `progress` asks; a stop raises the handler's or
// the progress callable's exception (KeyboardInterrupt for Ctrl-C). Bars
// made for the solve are closed however it ends.
template <class Work>
void run_monitored(bool release_gil, const ProgressOption& progress, Work&& work) {
  // The setting is read once, here and in the next line. Changing it from another thread while the
  // solve runs affects the next solve, not this one.
  const py::object bars = progress.bars() ? make_progress_bars() : py::none();
  // With progress True but no tqdm, bars is None and callable() is null, so the monitor gets null
  // and reports nothing. Passing the None on would make shows_progress true and the first report
  // would try to call it.
  const py::object report = !bars.is_none() ? bars : progress.callable();
  const bool main_thread = on_main_thread();
  SignalMonitor monitor(report, main_thread);
  std::optional<MonitorScope> polling;
  // On another thread with no progress wanted no monitor is installed, and the solve runs without
  // polls. The optional lets the scope be entered conditionally and still end with this function.
  if (main_thread || monitor.shows_progress()) polling.emplace(monitor);
  try {
    if (release_gil) {
      // The release lives in this inner block, so leaving it normally or by an exception takes the
      // lock back before the handlers below run. They call into Python and depend on that.
      py::gil_scoped_release release;
      work();
    } else {
      work();
    }
  } catch (const SolveStopped&) {
    // Closing comes first because raise() does not return. The flag true keeps an error in closing
    // from taking the place of the KeyboardInterrupt or the callable's exception.
    close_progress_bars(bars, true);
    monitor.raise();
  } catch (...) {
    // For failures other than a requested stop, such as a kernel's exception or a lack of memory:
    // the bars are closed and the same exception goes on unchanged.
    close_progress_bars(bars, true);
    throw;
  }
  // Outside the try block, so an error raised by this close is not caught above and does not lead
  // to a second close.
  close_progress_bars(bars, false);
}

}  // namespace
}  // namespace vorn

#include "plan_binding.hpp"

namespace vorn {

// The engine with what Python needs around it. Deriving from VORN lets the bindings use the
// engine's setters and settings directly, while solving_ and progress_ belong to the binding
// alone. A solve checks its arrays, sets the flag, runs on a copy of the engine part through
// run_engine and writes ans at the end.
template <class Scalar, int dim>
class pyVORN : public VORN<Scalar, dim> {
 public:
  using Engine = VORN<Scalar, dim>;

  // Decided by the size of Scalar: double and 3 give "vornd3", float and 1 give "vornf1". Error
  // messages and the repr use it, so it has to agree with the name make_python registers.
  static std::string class_name() {
    return std::string("vorn") + (sizeof(Scalar) == 8 ? "d" : "f") + std::to_string(dim);
  }

  void pysolve(const InputArray<Scalar>& target, const InputArray<Scalar>& source_weight,
               const InputArray<Scalar>& source, const py::object& ans_object) {
    // The kind of ans is checked before the shapes, so a list passed as ans raises TypeError even
    // when the other arrays are wrong too.
    py::array ans = require_float_ndarray(ans_object);
    check_arrays(target, &source_weight, source, ans, dim);
    // Set after the checks, so a call with bad arrays is refused for its arrays even while another
    // solve runs. It is declared before the views and hence outlives them.
    SolvingFlag solving(solving_, class_name());

    const InputPoints<Scalar, dim> targets(target);
    const InputWeights<Scalar> weights(source_weight);
    const InputPoints<Scalar, dim> sources(source);
    // The engine fills this buffer, not ans, so a solve that stops half-way leaves the caller's
    // array as it was. It has one entry per target, the length check_arrays demanded of ans.
    std::vector<Scalar> result(targets.size(), Scalar(0));
    run_engine([&](Engine& engine) {
      engine.solve(targets.view(), weights.view(), sources.view(), result);
    });
    // Reached only when run_engine returned normally; any exception has left the method before
    // this.
    write_result(ans, result);
  }

  // The unweighted form takes the engine's solve without weights; no vector of ones is made up for
  // it. Its checks skip those on the weights, and the rest runs as in the weighted form.
  void pysolve(const InputArray<Scalar>& target, const InputArray<Scalar>& source,
               const py::object& ans_object) {
    py::array ans = require_float_ndarray(ans_object);
    check_arrays(target, nullptr, source, ans, dim);
    SolvingFlag solving(solving_, class_name());

    const InputPoints<Scalar, dim> targets(target);
    const InputPoints<Scalar, dim> sources(source);
    std::vector<Scalar> result(targets.size(), Scalar(0));
    run_engine([&](Engine& engine) { engine.solve(targets.view(), sources.view(), result); });
    write_result(ans, result);
  }

  // None from Python arrives as an empty optional and leaves the engine without a kernel, which is
  // allowed until a solve needs one. Calling an empty std::function throws bad_function_call, and
  // the translator registered with the module turns that into a RuntimeError with advice.
  void set_python_kernel(std::optional<py::function> f, bool one_point) {
    if (!f) {
      this->fn = nullptr;
      return;
    }
    this->fn = PythonKernel<Scalar, dim>{std::move(*f), one_point};
  }

  // set_kernel(name, **parameters): a catalogue kernel replaces whatever
  // kernel was installed (ValueError for a bad name or parameter).
  void set_catalogue_kernel(const std::string& name, const py::kwargs& parameters) {
    // The parameters are gathered first and handed over together, so an error in the second of two
    // leaves the installed kernel untouched.
    std::vector<std::pair<std::string, double>> values;
    for (const auto& [key, value] : parameters) {
      const std::string parameter = py::cast<std::string>(key);
      // PyNumber_Check also accepts complex numbers, hence the separate test for them. Python
      // integers, bools and NumPy scalars pass: scale=True means 1.0. A string is refused here
      // with the parameter's name in the message.
      if (!PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr()))
        throw py::type_error("kernel parameter " + parameter + " must be a real number, got " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
      values.emplace_back(parameter, PyFloat_AsDouble(value.ptr()));
      // PyFloat_AsDouble signals failure through the error indicator, for example an OverflowError
      // for an integer too large for a double. Testing it in the loop raises that error before
      // another Python call is made with it pending.
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    this->set_kernel(name, values);
  }

  // The kernel's name: a catalogue name, "python" for set_fn1/set_fn2,
  // "compiled" or "python_batch" for the user kernels, None when empty.
  py::object kernel_name_or_none() const {
    // The empty kernel is handled first and the two kinds that Python code installs next, so
    // kernel_name() is asked only when none of those applies.
    if (!this->fn) return py::none();
    if (this->fn.template target<PythonKernel<Scalar, dim>>()) return py::str("python");
    if (const auto* user = this->user_kernel()) return py::str(user_kernels::kind_name(*user));
    return py::str(this->kernel_name());
  }

  // set_bounding_cube(origin, length), or set_bounding_cube(None) for the
  // cube computed from the points.
  void set_cube(const py::object& origin, const py::object& length) {
    // The two-argument form allows two combinations: both None clears the cube, both given sets
    // it. One without the other is an error and leaves the current cube alone.
    if (origin.is_none()) {
      if (!length.is_none())
        throw py::value_error("set_bounding_cube(None) takes no edge length");
      this->clear_bounding_cube();
      return;
    }
    if (length.is_none())
      throw py::value_error("set_bounding_cube(origin, length) needs the edge length");
    // Accepts any sequence pybind11 can convert and rounds it to the class's dtype here, so the
    // cube is stored in the precision the engine computes in.
    const auto corner = py::cast<py::array_t<Scalar, py::array::forcecast>>(origin);
    if (corner.ndim() != 1 || corner.shape(0) != dim)
      throw py::value_error("origin must hold " + std::to_string(dim) +
                            " coordinates (the cube's lowest corner)");
    Point<Scalar, dim> corner_point{};
    for (int k = 0; k < dim; ++k) corner_point[k] = corner.at(k);
    // The length passes through double and is then rounded to Scalar. In a float32 class a length
    // of 0.1 becomes the nearest float.
    this->set_bounding_cube(corner_point, static_cast<Scalar>(py::cast<double>(length)));
  }

  // (origin, length) of a given cube, or None.
  py::object cube() const {
    // Gives back the stored values, not the ones typed in: after a length of 0.1 in a float32
    // class this reads 0.10000000149011612. Passing the pair to set_cube again restores the same
    // cube, as the values are already rounded.
    if (!this->given_cube) return py::none();
    py::array_t<Scalar> corner(dim);
    for (int k = 0; k < dim; ++k) corner.mutable_at(k) = this->given_cube->first[k];
    return py::make_tuple(corner, py::float_(static_cast<double>(this->given_cube->second)));
  }

  // Checks the points, lets the engine find their boxes and copies the indices into a new array.
  // The returned array owns its memory, so it stays valid after later changes to this object.
  py::array_t<std::uint64_t> boxes_of(const InputArray<Scalar>& points) const {
    check_ndim(points, "points", 2);
    check_width(points, "points", dim);
    const InputPoints<Scalar, dim> view(points);
    const std::vector<std::uint64_t> boxes = this->finest_boxes(view.view());
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(boxes.size()));
    std::copy(boxes.begin(), boxes.end(), out.mutable_data());
    return out;
  }

  // A plan of a solve over these points with the current settings; like a
  // solve, it refuses to start while this object is solving.
  std::unique_ptr<PyPlan<Scalar, dim>> make_plan(const InputArray<Scalar>& target,
                                                 const InputArray<Scalar>& source,
                                                 bool keep_tables = true,
                                                 bool for_gradient = false) {
    // The checks come before the flag, as in pysolve. The widths must be known to be dim before
    // read_points takes dim values from each row.
    check_ndim(target, "target", 2);
    check_ndim(source, "source", 2);
    check_width(target, "target", dim);
    check_width(source, "source", dim);
    SolvingFlag solving(solving_, class_name());
    // The points are copied whatever their layout, unlike in a solve: a plan is used long after
    // this call, and the caller may change or drop the arrays in between. The engine is passed by
    // reference because building the plan can settle its automatic Depth or nrn_N.
    return std::make_unique<PyPlan<Scalar, dim>>(*this, read_points<Scalar, dim>(target),
                                                 read_points<Scalar, dim>(source), progress_,
                                                 keep_tables, for_gradient);
  }

  // The Python object this engine's kernel holds a reference to, if any.
  PyObject* held_python_object() const {
    // Null when the kernel is a catalogue one or absent; Py_VISIT skips null. The kinds of kernel
    // exclude one another, as they share the one kernel slot of the engine.
    if (const auto* user = this->user_kernel()) return user_kernels::held_object(*user);
    const auto* kernel = this->fn.template target<PythonKernel<Scalar, dim>>();
    return kernel ? kernel->callable.ptr() : nullptr;
  }

  ProgressOption& progress() { return progress_; }
  const ProgressOption& progress() const { return progress_; }

 private:
  // The solve runs on a snapshot taken here, with the GIL held (a setter on
  // another thread cannot tear it); the snapshot's kernel is a second
  // reference to the same callable, so replacing the object's kernel
  // meanwhile frees nothing the solve uses. The snapshot is destroyed with
  // the GIL held again.
  template <class Work>
  void run_engine(Work&& work) {
    // The cast picks the engine part of this object, so the flag and the progress setting are not
    // copied. Settings the solve changes are changed in the copy, and absorb_finished_solve brings
    // back what the object should keep.
    Engine snapshot = static_cast<const Engine&>(*this);
    // Read before the lock can be released. A setter on another thread may change Depth or nrn_N
    // during the solve, and absorb_finished_solve is to be given the values this solve started
    // from.
    const int Depth_at_start = this->Depth;
    const int nrn_N_at_start = this->nrn_N;
    try {
      // Whether the lock is released is decided on the snapshot's kernel, the one that will run,
      // and not on the object's, which may be replaced meanwhile.
      run_monitored(snapshot.uses_compiled_kernel(), progress_, [&] { work(snapshot); });
    } catch (...) {
      // The snapshot is absorbed after a failure as well, and then the same exception continues.
      // Both calls run with the GIL held, because run_monitored has taken it back.
      this->absorb_finished_solve(snapshot, Depth_at_start, nrn_N_at_start);
      throw;
    }
    this->absorb_finished_solve(snapshot, Depth_at_start, nrn_N_at_start);
  }

  // Guarded by SolvingFlag. make_plan sets the same flag, so building a plan and solving exclude
  // one another on one object; the finished plan has a flag of its own.
  bool solving_ = false;
  ProgressOption progress_;
};

// Garbage-collector hooks: the kernel callable and the progress callable
// are the only Python objects an engine holds.
template <class Binding>
void enable_garbage_collection(PyHeapTypeObject* heap_type) {
  // Run by pybind11 while it sets the type up, before the type is made ready: the flag and the two
  // slots must be in place by then to take effect.
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    // An instance of a heap type owns a reference to its type, so the collector has to be shown it
    // along with the members.
    Py_VISIT(Py_TYPE(self));
    // The collector may meet an instance whose C++ object does not exist yet, between allocation
    // and the end of __init__. Casting it to Binding then would reach for an object that is not
    // there.
    if (!py::detail::is_holder_constructed(self)) return 0;
    const Binding& engine = py::cast<const Binding&>(py::handle(self));
    // Every reference an engine owns has to be reported here. A kernel whose closure refers to its
    // engine forms a cycle that could otherwise not be found, and the pair would stay in memory. A
    // new Python member needs a visit here and a release in tp_clear.
    Py_VISIT(engine.held_python_object());
    Py_VISIT(engine.progress().held());
    return 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    // Breaks the cycles found by traversal. The object may still be touched afterwards by code
    // that runs during the collection, so it is left as a valid engine with an empty kernel and
    // progress off.
    if (py::detail::is_holder_constructed(self)) {
      Binding& engine = py::cast<Binding&>(py::handle(self));
      // Moved out first: the callable's destructor may run arbitrary code.
      auto kernel = std::move(engine.fn);
      // A moved-from std::function is in an unspecified state, so it is emptied explicitly. The
      // moved kernel and the progress callable are destroyed at the end of this block, when the
      // engine no longer refers to either.
      engine.fn = nullptr;
      const py::object progress = engine.progress().release();
    }
    return 0;
  };
}

// An eps as Python sees it: None for 0 (no compression).
py::object optional_eps(double eps) { return eps > 0 ? py::object(py::float_(eps)) : py::none(); }

// What the tolerance model knows of a catalogue kernel named `kernel`: that
// it may compress its tables, and what its near-field pairs cost (None: full
// tables, pairs as 1/r's).
CompressionOptions compression_options(const std::optional<std::string>& kernel,
                                       bool gradient) {
  // choose_kernel is called just for its kind, with no parameters given, so the length of the
  // kernel plays no part in these options. The kind stays empty when no name was given.
  return compression_options_for(
      kernel ? std::optional<KernelKind>(choose_kernel(*kernel, {}).kind) : std::nullopt,
      gradient);
}

// The factorisation of one offset table, step by step (benchmarks).
template <class Scalar, int dim>
py::dict m2l_factorisation(const VORN<Scalar, dim>& engine, double eps, bool symmetric,
                           int level) {
  // User and Python kernels are refused, which also allows the GIL to be released for the
  // computations below.
  if (!engine.compiled_kernel())
    throw py::value_error("_m2l_factorisation needs a catalogue kernel");
  // The level becomes a number of boxes per side by a shift: 2 gives 4 and 20 gives 1048576.
  if (level < 2 || level > 20) throw py::value_error("level must be in 2 .. 20");
  engine.require_valid_poly_ord();
  PointList<Scalar, dim> nodes;
  engine.chebyshev_nodes(nodes);
  // Works on a copy because the engine is const and its settings must stay. Compression and
  // tolerance are switched off in the copy so that the table built from it is the full one, which
  // the timed steps then compress.
  VORN<Scalar, dim> full = engine;
  full.set_m2l_compression(0);
  full.set_tolerance(0);
  // CPU time of the whole process, summed over its threads: four threads busy for one second count
  // as four. The numbers measure work, not waiting time.
  const auto cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
  };
  FactorisationSteps steps;
  OffsetTable<Scalar> table;
  double table_seconds = 0, total_seconds = 0;
  {
    py::gil_scoped_release release;
    const double start = cpu();
    // Origin zero and edge length 1, so the table belongs to the unit cube, whatever cube the
    // engine was given.
    table = full.M2L_offset_table(std::size_t{1} << level, Point<Scalar, dim>{}, Scalar(1), nodes);
    table_seconds = cpu() - start;
    const OffsetSymmetry symmetry =
        symmetric ? offset_symmetry(dim, table.N, table.compact) : OffsetSymmetry{};
    // Compresses the table in place and fills steps with the time of its parts. The rank reported
    // at the end is read from the table after this call. A null symmetry makes every slot form its
    // own products.
    compress_offset_table(table, eps, true, symmetric ? &symmetry : nullptr, &steps);
    // The whole of what a solve pays: with the symmetries, the engine's own
    // table (kernel values of the representatives only) and factorisation.
    if (symmetric) {
      // A second, separate run with compression switched on, because the table timed above held
      // the kernel values of all slots and would overstate the cost. The returned table is
      // dropped; only the time counts.
      VORN<Scalar, dim> compressing = full;
      compressing.set_m2l_compression(eps);
      compressing.set_trans_sym_flag(1);
      const double begin = cpu();
      compressing.M2L_offset_table(std::size_t{1} << level, Point<Scalar, dim>{}, Scalar(1), nodes);
      total_seconds = cpu() - begin;
    } else {
      // Without the symmetries the table above is what a solve would need, so the total is the sum
      // of the parts: 0.5 s for the table and 0.1, 0.2 and 0.1 s for the steps give 0.9 s.
      total_seconds = table_seconds + steps.gram + steps.eigen + steps.small;
    }
  }
  // Built after the block above has ended, since creating Python objects needs the lock again.
  py::dict result;
  result["table"] = table_seconds;
  result["total"] = total_seconds;
  result["gram"] = steps.gram;
  result["eigen"] = steps.eigen;
  result["small"] = steps.small;
  result["rank"] = table.rank;
  result["orbits"] = steps.orbits;
  return result;
}

// Everything needed to build the same plan again: settings, points, kernel.
template <class Scalar, int dim>
py::tuple plan_state(const PyPlan<Scalar, dim>& binding) {
  // Returns four items in a fixed order: settings, targets, sources, kernel. plan_from_state reads
  // them by position and the settings by name, so a change here needs its counterpart there. The
  // kernel tables are not stored; loading builds them again.
  const Plan<Scalar, dim>& plan = binding.plan();
  const VORN<Scalar, dim>& e = plan.engine();
  py::dict settings;
  settings["solver_type"] = e.solver_type;
  settings["poly_ord"] = e.poly_ord;
  settings["Depth"] = e.Depth;
  settings["nrn_N"] = e.nrn_N;
  settings["trans_sym_flag"] = e.trans_sym_flag;
  // The compression the kept tables were made with (the model's choice too).
  settings["m2l_compression"] = e.m2l_compression_in_effect();
  // A tolerance's plan is built again by the model, which chooses the same
  // settings and near regions on the same points (m2l_compression: only one
  // the engine was given).
  settings["tolerance"] = e.tolerance;
  // The value the engine was given, next to the one in effect above. When the tolerance model
  // chose the compression the two differ, and plan_from_state needs this one to let the model
  // choose again.
  settings["given_m2l_compression"] = e.m2l_compression;
  settings["near_regions"] = e.near_regions ? py::object(py::bool_(*e.near_regions)) : py::none();
  settings["exclude_self"] = e.exclude_self;
  settings["nthreads"] = e.nthreads;
  settings["keep_tables"] = binding.keeps_tables();
  settings["gradient"] = plan.built_for_gradient();
  settings["gradient_within_tolerance"] = binding.gradient_within_tolerance();
  // Written even without a cube, as None, which the loading side takes to mean a cube computed
  // from the points. Where there is a cube, its coordinates are widened to double, which is exact,
  // so rounding them back on loading gives the same Scalars and the same box grid.
  settings["bounding_cube"] = py::none();
  if (e.given_cube) {
    py::list corner;
    for (int k = 0; k < dim; ++k) corner.append(static_cast<double>(e.given_cube->first[k]));
    settings["bounding_cube"] =
        py::make_tuple(corner, static_cast<double>(e.given_cube->second));
  }
  py::object kernel = py::none();
  // A tagged tuple tells the loader which setter to call: "catalogue" with a name and a dict,
  // "fn1" or "fn2" with a callable. A gaussian of scale 0.1 is stored as ("catalogue", "gaussian",
  // {"scale": 0.1}). An empty kernel stays None.
  if (const auto compiled = e.compiled_kernel()) {
    const KernelEntry& entry = catalogue_entry(compiled->kind);
    py::dict parameters;
    // entry.parameter is null for a kernel without one, and the dict is then empty.
    if (entry.parameter) parameters[entry.parameter] = compiled->parameter;
    kernel = py::make_tuple("catalogue", entry.name, parameters);
  } else if (const auto* python = e.fn.template target<PythonKernel<Scalar, dim>>()) {
    // The callable itself goes into the state, so whether the plan can be pickled depends on it: a
    // function defined at module level can, a lambda cannot with the standard pickle module.
    kernel = py::make_tuple(python->one_point ? "fn1" : "fn2", python->callable);
  } else if (e.user_kernel()) {
    throw py::type_error(
        "a plan with a compiled or batch user kernel cannot be pickled (its function cannot "
        "travel); build the plan again where it is needed");
  }
  // Copies the points into an array that owns its memory, by rows: coordinate k of point i lands
  // at i * dim + k, so point 2 of a 3-D plan starts at index 6.
  const auto as_array = [](const PointList<Scalar, dim>& points) {
    py::array_t<Scalar> array({static_cast<py::ssize_t>(points.size()), py::ssize_t{dim}});
    Scalar* data = array.mutable_data();
    for (std::size_t i = 0; i < points.size(); ++i)
      for (int k = 0; k < dim; ++k) data[i * dim + k] = points[i][k];
    return array;
  };
  return py::make_tuple(settings, as_array(plan.targets()), as_array(plan.sources()), kernel);
}

template <class Scalar, int dim>
std::unique_ptr<PyPlan<Scalar, dim>> plan_from_state(const py::tuple& state) {
  // The length is checked before any item is read, since the state may come from any pickle that
  // names this class.
  if (state.size() != 4) throw std::runtime_error("not a pickled plan state");
  // A temporary engine: the state goes through the setters Python uses, so their checks apply to
  // loaded values too, and make_plan does the rest. It can be destroyed on return because the plan
  // holds its own copy of the engine and the points.
  pyVORN<Scalar, dim> engine;
  const py::dict settings = state[0];
  engine.set_solver_type(settings["solver_type"].cast<std::string>());
  engine.set_poly_ord(settings["poly_ord"].cast<int>());
  engine.set_Depth(settings["Depth"].cast<int>());
  engine.set_nrn_N(settings["nrn_N"].cast<int>());
  engine.set_trans_sym_flag(settings["trans_sym_flag"].cast<int>());
  // Keys tested with contains are optional. A state without one leaves the engine's default in
  // place, whereas the settings read without a test must be present.
  if (settings.contains("m2l_compression"))
    engine.set_m2l_compression(settings["m2l_compression"].cast<double>());
  if (settings.contains("near_regions") && !settings["near_regions"].is_none())
    engine.set_near_regions(settings["near_regions"].cast<bool>());
  // Has to follow the assignment of m2l_compression above and replace it. With a tolerance, an eps
  // that is set counts as the caller's own choice; putting back the given one, 0 if there was
  // none, leaves the choice to the model as in the first build. Without a tolerance the value in
  // effect is kept.
  if (settings.contains("tolerance") && settings["tolerance"].cast<double>() > 0) {
    engine.set_tolerance(settings["tolerance"].cast<double>());
    engine.set_m2l_compression(settings["given_m2l_compression"].cast<double>());
  }
  engine.set_exclude_self(settings["exclude_self"].cast<bool>());
  engine.set_nthreads(settings["nthreads"].cast<int>());
  if (settings.contains("bounding_cube") && !settings["bounding_cube"].is_none()) {
    const py::tuple cube = settings["bounding_cube"];
    // Goes through set_cube, which accepts the stored list of corner coordinates and rounds them
    // to the class's dtype.
    engine.set_cube(cube[0], cube[1]);
  }
  const py::object kernel = state[3];
  if (kernel.is_none()) {
    // Needed because a new engine starts with the 1/r kernel; leaving it alone would turn a plan
    // without a kernel into one with the default.
    engine.fn = nullptr;
  } else {
    const py::tuple stored = kernel;
    const std::string kind = stored[0].cast<std::string>();
    if (kind == "catalogue") {
      // The stored dict is passed as keyword arguments, so names and values are checked as in a
      // call of set_kernel.
      engine.set_catalogue_kernel(stored[1].cast<std::string>(), stored[2].cast<py::kwargs>());
    } else {
      // Any tag other than "catalogue" is taken for a Python callable, and "fn1" selects the
      // one-point form; every other tag means f(x, y).
      engine.set_python_kernel(stored[1].cast<py::function>(), kind == "fn1");
    }
  }
  // A state without this key is read as keeping its tables, the default of plan(). For the
  // gradient setting below, a missing key means false, again the default.
  const bool keep_tables =
      !settings.contains("keep_tables") || settings["keep_tables"].cast<bool>();
  const bool for_gradient = settings.contains("gradient") && settings["gradient"].cast<bool>();
  // The plan is built here in full, tables included, so loading costs about as much as the first
  // build. The casts give arrays of the class's dtype and make_plan copies the points out of them.
  auto plan = engine.make_plan(state[1].cast<InputArray<Scalar>>(),
                               state[2].cast<InputArray<Scalar>>(), keep_tables, for_gradient);
  // Overrides what the constructor worked out for the new plan with what was true of the pickled
  // one. PyPlan::solve reads it to decide on the warning about the gradient.
  if (settings.contains("gradient_within_tolerance"))
    plan->set_gradient_within_tolerance(settings["gradient_within_tolerance"].cast<bool>());
  return plan;
}

template <class Scalar, int dim>
void make_python_plan(py::handle scope, const std::string& name) {
  using Binding = PyPlan<Scalar, dim>;
  // Reads through to the engine copy inside the plan, so the properties below show the settings
  // the plan was built with, not those of the engine object it came from. It captures nothing, so
  // the lambdas can hold it by value for the life of the module.
  const auto engine = [](const Binding& self) -> const VORN<Scalar, dim>& {
    return self.plan().engine();
  };
  // No holder is named, so pybind11 uses std::unique_ptr. That matches what make_plan and
  // plan_from_state return, and ownership passes to Python without a copy. No constructor is
  // bound: Python gets plans from plan() or from a pickle.
  py::class_<Binding>(scope, name.c_str(),
                      py::custom_type_setup(enable_plan_garbage_collection<Binding>),
                      "A solve's set-up kept for many weight vectors: made by the engine's "
                      "plan(target, source), evaluated by solve(weights, ans). It holds copies "
                      "of the points, the settings and kernel of its engine when it was built "
                      "(later setters on the engine do not reach it) and, for \"tree\" and "
                      "\"fmm\", where the sources lie and the kernel tables that do not depend "
                      "on the weights. Each evaluation gives the bits of the engine's solve with "
                      "the same settings. Plans can be pickled.")
      .def("solve", &Binding::solve, py::arg("weights"), py::arg("ans"), py::pos_only(),
           py::kw_only(), py::arg("grad") = py::none(),
           "solve(weights, ans, *, grad=None): ans = the sums for these weights. weights has "
           "shape (M,) or (M, k) (k sums at once, each column the bits of its own solve); ans, "
           "a writable floating array of shape (N,) or (N, k), is written only when the "
           "evaluation succeeds. grad, a writable array of the class's dtype of shape (N, dim) "
           "(or (N, k, dim)), receives the gradient with respect to the target, grad[i] = "
           "sum_j grad_x K(x_i, y_j) w_j, while ans keeps the bits it has without it: "
           "plans of a catalogue kernel (set_kernel), every solver (\"exact_matvec\" gives "
           "\"exact\"'s gradient). "
           "ValueError for shapes "
           "that do not match or a kernel or solver without a gradient; TypeError for a grad "
           "of another type or dtype; RuntimeError while another thread evaluates this plan.")
      .def("__call__", &Binding::call, py::arg("weights"), py::pos_only(), py::kw_only(),
           py::arg("gradient") = false,
           "plan(weights, *, gradient=False): the sums as a new array; with gradient=True the "
           "pair (sums, gradients), gradients of shape (N, dim) (or (N, k, dim)).")
      .def("target_boxes", &Binding::target_boxes,
           "target_boxes(): the finest box (linear index) holding each target (\"fmm\" plans).")
      .def("upward", &Binding::upward, py::arg("weights"), py::pos_only(),
           "upward(weights): the multipole expansions of every level for these weights "
           "(\"fmm\" plans), a list with one (boxes, coefficients) pair per level: the boxes "
           "holding sources (uint64, ascending) and their coefficients, one row each. With "
           "evaluate_targets, a plan can be evaluated in parts, for example by several "
           "processes; each part needs only the boxes far_boxes names for its targets.")
      .def("evaluate_targets", &Binding::evaluate_targets, py::arg("expansions"),
           py::arg("weights"), py::arg("indices"), py::pos_only(), py::kw_only(),
           py::arg("near_sources_only") = false,
           "evaluate_targets(expansions, weights, indices, *, near_sources_only=False): the "
           "sums of the targets at these ascending indices, from upward(weights) (or m2m): the "
           "bits of a full solve for them. Only the boxes those targets read are worked on. "
           "near_sources_only=True: the plan may hold only the sources of the boxes the "
           "targets' near field reads (see the class's near_boxes); returns (sums, rows), "
           "rows listing the positions whose far field was not finite: those must be summed "
           "directly over all sources by the caller (the class's _add_exact).")
      .def("p2m", &Binding::p2m, py::arg("weights"), py::pos_only(),
           "p2m(weights) -> (boxes, coefficients): the finest-level multipole expansions of "
           "the boxes holding this plan's sources (\"fmm\" plans; ascending boxes, one row "
           "each). Plans over parts of the sources cut along finest boxes, with one bounding "
           "cube and Depth, give rows that m2m gathers into the bits of upward over all.")
      .def("m2m", &Binding::m2m, py::arg("boxes"), py::arg("coefficients"), py::pos_only(),
           py::kw_only(), py::arg("level") = py::none(),
           "m2m(boxes, coefficients, *, level=None): every level of multipole expansions (as "
           "upward) from the finest-level rows of all boxes holding sources: the (boxes, "
           "coefficients) of p2m of every part, either concatenated in ascending box order or "
           "as two lists with one array per part (no box in two parts). level: the rows are "
           "of that level (2 .. Depth) instead, and the finer levels come back without boxes. "
           "A parent's expansion depends only on its children's: parts of the sources cut "
           "along boxes of level L can each take level L from m2m of their own p2m rows, and "
           "m2m(..., level=L) of those gives the bits of upward over all.")
      .def("set_nthreads", [](Binding& self, int n) { self.plan().engine().set_nthreads(n); },
           py::arg("n"), py::pos_only(),
           "set_nthreads(n): threads of this plan's evaluations (0: OpenMP's choice).")
      .def("set_progress", [](Binding& self, const py::object& value) {
        // Changes this plan's setting alone. The plan copied its engine's option when it was
        // built, so neither follows the other afterwards.
        self.progress().set(value, Binding::class_name() + ".set_progress");
      }, py::arg("value"), py::pos_only(),
         "set_progress(value): progress of this plan's evaluations, as the engine's "
         "set_progress (a new plan takes its engine's setting; a pickled plan does not keep "
         "it).")
      .def_property_readonly(
          "progress", [](const Binding& self) { return self.progress().value(); },
          "The set_progress setting: False, True or the callable.")
      .def_property_readonly("nthreads", [=](const Binding& self) { return engine(self).nthreads; })
      .def_property_readonly("solver_type",
                             [=](const Binding& self) { return engine(self).solver_type; })
      .def_property_readonly("poly_ord", [=](const Binding& self) { return engine(self).poly_ord; })
      .def_property_readonly("Depth", [=](const Binding& self) { return engine(self).Depth; })
      .def_property_readonly("nrn_N", [=](const Binding& self) { return engine(self).nrn_N; })
      .def_property_readonly("trans_sym_flag",
                             [=](const Binding& self) { return engine(self).trans_sym_flag; })
      .def_property_readonly("exclude_self",
                             [=](const Binding& self) { return engine(self).exclude_self; })
      .def_property_readonly(
          "m2l_compression",
          [=](const Binding& self) -> py::object {
            // The value in effect, not the setting: with a tolerance the setting may be 0 while
            // the model chose an eps. An eps of 0 becomes None.
            const auto& e = engine(self);
            return optional_eps(e.m2l_compression_in_effect());
          },
          "The eps the plan's M2L tables were compressed to (the engine's "
          "set_m2l_compression, or the tolerance model's choice), or None (full).")
      .def_property_readonly(
          "m2l_ranks",
          [](const Binding& self) {
            // One entry per table in level order, so the index is the level. The ranks are copied
            // into a new list, and the tables themselves stay in the plan.
            std::vector<std::size_t> ranks;
            for (const auto& table : self.plan().m2l_tables()) ranks.push_back(table.rank);
            return ranks;
          },
          "The rank of each level's kept M2L table (index = level; 0: full or none).")
      .def_property_readonly(
          "near_regions", [](const Binding& self) { return self.plan().near_regions(); },
          "The near regions of an \"fmm\" plan (near_regions_used of the classes; with a "
          "tolerance or set_near_regions(True)): boxes whose near field has a solve of its "
          "own, not counting regions inside them.")
      .def_property_readonly("Depth_used",
                             [=](const Binding& self) { return engine(self).Depth_used; })
      .def_property_readonly("nrn_N_used",
                             [=](const Binding& self) { return engine(self).nrn_N_used; })
      .def_property_readonly("n_targets",
                             [](const Binding& self) { return self.plan().targets().size(); })
      .def_property_readonly("n_sources",
                             [](const Binding& self) { return self.plan().sources().size(); })
      .def_property_readonly(
          "keeps_tables", [](const Binding& self) { return self.keeps_tables(); },
          "The plan's keep_tables setting (False: no kernel tables kept).")
      .def_property_readonly(
          "for_gradient", [](const Binding& self) { return self.plan().built_for_gradient(); },
          "The plan's gradient setting (True: an \"fmm\" plan with a tolerance took settings "
          "that hold its gradient to the tolerance).")
      .def_property_readonly(
          "kept_table_bytes", [](const Binding& self) { return self.plan().kept_table_bytes(); },
          "Bytes of kernel tables the plan keeps (M2L offset tables; near-field values of a "
          "user kernel while they fit in a quarter of the memory the process can get).")
      .def_property_readonly(
          "timings", [=](const Binding& self) { return engine(self).timing; },
          "Milliseconds per stage of the last solve (of the build before any).")
      .def(py::pickle([](const Binding& self) { return plan_state<Scalar, dim>(self); },
                      [](const py::tuple& state) { return plan_from_state<Scalar, dim>(state); }));
}

// Docstrings are formed per class (dtype and dimension in the text) and kept
// for the life of the process.
const char* keep(std::string text) {
  // A deque, because push_back leaves its elements where they are. In a vector, growth would move
  // the strings, and pointers returned earlier would dangle. Texts are added and not removed, so a
  // returned pointer stays valid until the process ends.
  static std::deque<std::string> texts;
  texts.push_back(std::move(text));
  return texts.back().c_str();
}

// "vornd3(solver='fmm', poly_ord=4, Depth=-1, nrn_N=-1, trans_sym_flag=1,
// kernel='gaussian', scale=0.1, exclude_self=False)"
template <class Scalar, int dim>
std::string describe(const pyVORN<Scalar, dim>& self) {
  // Uses Python's repr, so a solver keyword containing quotes or control characters is escaped as
  // Python would do it.
  const auto quoted = [](const std::string& text) {
    return std::string(py::repr(py::str(text)));
  };
  std::string text = pyVORN<Scalar, dim>::class_name() + "(solver=" + quoted(self.solver_type) +
                     ", poly_ord=" + std::to_string(self.poly_ord) +
                     ", Depth=" + std::to_string(self.Depth) +
                     ", nrn_N=" + std::to_string(self.nrn_N) +
                     ", trans_sym_flag=" + std::to_string(self.trans_sym_flag) + ", kernel=";
  const py::object kernel = self.kernel_name_or_none();
  text += kernel.is_none() ? std::string("None") : std::string(py::repr(kernel));
  // A catalogue kernel with a parameter shows it by name after the kernel, as in
  // "kernel='gaussian', scale=0.1". The catalogue is indexed by the kind's number, so its entries
  // must stay in the order of the enumeration.
  if (const auto compiled = self.compiled_kernel()) {
    const KernelEntry& entry = kKernelCatalogue[static_cast<int>(compiled->kind)];
    if (entry.parameter)
      text += std::string(", ") + entry.parameter + "=" +
              std::string(py::repr(py::float_(compiled->parameter)));
  }
  text += std::string(", exclude_self=") + (self.exclude_self ? "True" : "False");
  // This and the settings after it appear only when they were set, which keeps the text short for
  // an ordinary object. exclude_self is shown in any case.
  if (self.tolerance > 0)
    text += ", tolerance=" + std::string(py::repr(py::float_(self.tolerance)));
  if (self.m2l_compression > 0)
    text += ", m2l_compression=" + std::string(py::repr(py::float_(self.m2l_compression)));
  if (self.near_regions)
    text += std::string(", near_regions=") + (*self.near_regions ? "True" : "False");
  // The corner is joined by hand with a comma before every coordinate but the first. A unit cube
  // at the origin in 2-D reads ", bounding_cube=([0.0, 0.0], 1.0)".
  if (self.given_cube) {
    std::string corner;
    for (int k = 0; k < dim; ++k)
      corner += (k ? ", " : "") + std::string(py::repr(py::float_(self.given_cube->first[k])));
    text += ", bounding_cube=([" + corner + "], " +
            std::string(py::repr(py::float_(self.given_cube->second))) + ")";
  }
  text += ")";
  return text;
}

template <class Scalar, int dim>
void make_python(py::module_& module, const std::string& type_code) {
  using Binding = pyVORN<Scalar, dim>;
  using Engine = VORN<Scalar, dim>;
  using Weighted = void (Binding::*)(const InputArray<Scalar>&, const InputArray<Scalar>&,
                                     const InputArray<Scalar>&, const py::object&);
  using Unweighted = void (Binding::*)(const InputArray<Scalar>&, const InputArray<Scalar>&,
                                       const py::object&);
  // The type code has to match Scalar, because messages and repr take the name from class_name(),
  // which derives the letter from the size of Scalar instead.
  const std::string name = "vorn" + type_code + std::to_string(dim);
  const std::string dtype = sizeof(Scalar) == 8 ? "float64" : "float32";
  const std::string d = std::to_string(dim);

  const char* class_doc = keep(
      "Kernel sums in dimension " + d + ", " + dtype + " arithmetic: "
      "ans[i] = sum_j K(target[i], source[j]) * source_weight[j].\n\n"
      "A new object solves with \"exact\", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, "
      "the kernel 1/|x - y| (\"laplace\") and exclude_self False. Settings stay until set "
      "again; read them back through the read-only properties of the same names "
      "(solver_type, poly_ord, Depth, nrn_N, trans_sym_flag, kernel, exclude_self).\n\n"
      "Every argument is positional only (keyword arguments raise TypeError), except the "
      "parameters of set_kernel.\n\n"
      "Example:\n"
      "    e = pyvorn." + name + "()\n"
      "    e.set_solver_type(\"fmm\"); e.set_poly_ord(4); e.set_trans_sym_flag(1)\n"
      "    e.solve(target, source_weight, source, ans)   # ans is filled in place");

  const char* solve_doc = keep(
      "Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].\n\n"
      "target: (N, " + d + ") array; source_weight: (M,) array; source: (M, " + d + ") array; "
      "all converted to " + dtype + " if needed (any layout, lists accepted); C-contiguous "
      + dtype + " arrays are read in place, so do not modify them from another thread "
      "during the solve.\n"
      "ans: (N,) writable NumPy floating-point array, overwritten with the result (written "
      "through its strides, converted to its dtype). Returns None.\n\n"
      "Raises RuntimeError for wrong shapes (first failure reported: \"target shape must be 2 "
      "but 1\", ...), for an empty kernel (set_fn1(None)) and when this object is already "
      "solving; TypeError for a wrong number or kind of arguments and an ans that is not a "
      "NumPy floating-point array; ValueError for a read-only ans and, in \"nrnmm\", \"tree\" "
      "and \"fmm\", for non-finite points or weights or a negative poly_ord; MemoryError, "
      "before allocating, when the solve needs more memory than the process can get; "
      "KeyboardInterrupt on Ctrl-C. ans is unchanged when anything is raised. An exception "
      "raised by a Python kernel or by the progress callable (set_progress) reaches the "
      "caller unchanged.\n\n"
      "Ends the process (exit status 1, one line on stderr; cannot be caught) when the solver "
      "keyword is not one of \"exact\", \"exact_matvec\", \"nrnmm\", \"tree\", \"fmm\".");

  const char* progress_doc = keep(
      "set_progress(value): how this object's solves (and the plans it builds) report "
      "progress. False or None (the default): not at all. A callable f(phase, done, total) "
      "is called with the GIL held, on the thread that solves, when a phase begins and ends "
      "and at most every 20 ms in between: phase is a name (\"P2M\", \"M2L\", \"P2P\", "
      "...), done counts the phase's items so far (boxes or targets), total is the "
      "phase's count, or 0 for a phase that does not count items. An exception raised by f "
      "stops the solve and reaches the caller; ans is then unchanged. True: a tqdm bar per "
      "phase, closed when the solve ends (without tqdm installed, a warning once and no "
      "bars). Results do not depend on it. TypeError for any other value.");

  const char* fn1_doc = keep(
      "set_fn1(f): the kernel becomes K(x, y) = f(x - y), where f receives one list of " + d +
      " floats (the difference formed in " + dtype + ") and returns a number. None empties "
      "the kernel (a later solve raises RuntimeError). f is called once per evaluation with "
      "the GIL held. Raises TypeError if f is neither callable nor None.");
  const char* fn2_doc = keep(
      "set_fn2(f): the kernel becomes K(x, y) = f(x, y), where f receives the target point, "
      "then the source point, each a list of " + d + " floats, and returns a number. None "
      "empties the kernel. Keep trans_sym_flag 0 unless f depends on x - y only. Raises "
      "TypeError if f is neither callable nor None.");

  // The engine class is created before the plan class, which needs it as its scope. The plan class
  // in turn is registered before the plan method is bound below, so the generated signature can
  // show its Python name.
  py::class_<Binding> engine_class(module, name.c_str(), class_doc,
                                   py::custom_type_setup(enable_garbage_collection<Binding>));
  // The plan class lives in its engine class's namespace (vornd3.Plan).
  make_python_plan<Scalar, dim>(engine_class, "Plan");
  // VORN itself is not registered as a base. Its member functions can still be bound here because
  // Binding derives from it. The two solve overloads take four and three arguments, so the number
  // of arguments alone selects one; the casts to Weighted and Unweighted make the same choice in
  // C++.
  engine_class
      .def(py::init<>(), "A new object with the default settings (see the class docstring).")
      .def("solve", static_cast<Weighted>(&Binding::pysolve), py::arg("target"),
           py::arg("source_weight"), py::arg("source"), py::arg("ans"), py::pos_only(),
           solve_doc)
      .def("solve", static_cast<Unweighted>(&Binding::pysolve), py::arg("target"),
           py::arg("source"), py::arg("ans"), py::pos_only(),
           "Unweighted sum: ans[i] = sum_j K(target[i], source[j]). Arrays, result and errors "
           "as in the weighted form.")
      .def("check_blas", &Engine::check_blas, "Always False: no BLAS is used.")
      .def("set_fn1", [](Binding& self, std::optional<py::function> f) {
        // The flag true means the one-point form f(x - y); set_fn2 passes false for f(x, y).
        self.set_python_kernel(std::move(f), true);
      }, py::arg("f"), py::pos_only(), fn1_doc)
      .def("set_fn2", [](Binding& self, std::optional<py::function> f) {
        self.set_python_kernel(std::move(f), false);
      }, py::arg("f"), py::pos_only(), fn2_doc)
      .def("set_kernel", &Binding::set_catalogue_kernel, py::arg("name"),
           "set_kernel(name, **parameters): a kernel compiled into the engine, e.g. "
           "set_kernel(\"gaussian\", scale=0.1). Names: laplace (1/r, the default), log, "
           "gaussian, exponential, matern32, matern52, cauchy (parameter scale), multiquadric, "
           "inverse_multiquadric (parameter c), yukawa (parameter kappa), thin_plate. It "
           "replaces a kernel installed with set_fn1/set_fn2 (and they replace it); "
           "set_kernel(\"laplace\") restores the default 1/r. Raises ValueError for an unknown "
           "name, a parameter the kernel does not take or a value that is not finite and "
           "positive, TypeError for a value that is not a real number; the kernel is then "
           "left as it was.")
      // Fast user kernels (binding/user_kernels.hpp; README "Your own kernel, fast").
      .def("set_fn1_compiled", [](Binding& self, const py::object& f) {
        // Mind the flag: here false is the one-point form and true the two-point form, the
        // opposite of set_python_kernel. The last argument is the method name for error messages.
        // The kernel is made first, so if that throws, the installed one stays.
        self.set_user_kernel(user_kernels::compiled_kernel<Scalar, dim>(
            f, false, Binding::class_name() + ".set_fn1_compiled"));
      }, py::arg("f"), py::pos_only(), "set_fn1_compiled(f): K(x, y) = f(x - y) for a numba cfunc or ctypes function "
         "pointer of signature double f(double d0, ...) or "
         "void f(const double* d, int64 k, double* out); runs without the GIL.")
      .def("set_fn2_compiled", [](Binding& self, const py::object& f) {
        self.set_user_kernel(user_kernels::compiled_kernel<Scalar, dim>(
            f, true, Binding::class_name() + ".set_fn2_compiled"));
      }, py::arg("f"), py::pos_only(), "set_fn2_compiled(f): K(x, y) = f(x, y) for a numba cfunc or ctypes function "
         "pointer of signature double f(double x0, ..., double y0, ...) or "
         "void f(const double* x, const double* y, int64 k, double* out).")
      .def("set_fn1_batch", [](Binding& self, const py::function& f) {
        // The flag follows compiled_kernel: false for differences, true for separate targets and
        // sources.
        self.set_user_kernel(user_kernels::batch_kernel<Scalar, dim>(f, false));
      }, py::arg("f"), py::pos_only(), "set_fn1_batch(f): K(x, y) = f(x - y) evaluated for many pairs per call: f receives "
         "a (k, dim) array of differences and returns k values.")
      .def("set_fn2_batch", [](Binding& self, const py::function& f) {
        self.set_user_kernel(user_kernels::batch_kernel<Scalar, dim>(f, true));
      }, py::arg("f"), py::pos_only(), "set_fn2_batch(f): K(x, y) = f(x, y) evaluated for many pairs per call: f receives "
         "two (k, dim) arrays (targets, sources) and returns k values.")
      .def_property_readonly(
          "kernel",
          [](const Binding& self) -> std::optional<std::string> {
            // The Python object is turned into an optional string, so None stays None and a name
            // arrives as a str.
            const py::object name = self.kernel_name_or_none();
            if (name.is_none()) return std::nullopt;
            return name.cast<std::string>();
          },
          "The kernel's name: \"laplace\" (the default), another set_kernel name, \"python\" "
          "after set_fn1/set_fn2, \"compiled\" after set_fn1_compiled/set_fn2_compiled, "
          "\"python_batch\" after set_fn1_batch/set_fn2_batch, None after set_fn1(None).")
      .def("set_exclude_self", &Engine::set_exclude_self, py::arg("value"), py::pos_only(),
           "set_exclude_self(value: bool): True leaves out pairs with x == y (every "
           "coordinate equal) from every sum, for any kernel and solver; default False.")
      .def_property_readonly(
          "exclude_self", [](const Binding& self) { return self.exclude_self; },
          "True after set_exclude_self(True): pairs with x == y (every coordinate) are left "
          "out of every sum, for any kernel and solver.")
      .def("set_solver_type", &Engine::set_solver_type, py::arg("solver"), py::pos_only(),
           "set_solver_type(solver: str): \"exact\" (default), \"exact_matvec\", \"nrnmm\", "
           "\"tree\" or \"fmm\". Any text is accepted here; an unknown keyword ends the process "
           "when solve runs.")
      .def("set_nrn_N", &Engine::set_nrn_N, py::arg("value"), py::pos_only(),
           "set_nrn_N(value: int): boxes per side of the \"nrnmm\" grid; 0 or less (default -1): "
           "chosen from the number of sources at the next solve and kept. TypeError for a "
           "float or a value outside 32-bit int.")
      .def("set_poly_ord", &Engine::set_poly_ord, py::arg("value"), py::pos_only(),
           "set_poly_ord(value: int): Chebyshev order p of \"nrnmm\", \"tree\" and \"fmm\", "
           "(p + 1)^dim nodes per box; default 1. Higher is more accurate and slower. A "
           "negative value makes those solvers raise ValueError.")
      .def("set_Depth", &Engine::set_Depth, py::arg("value"), py::pos_only(),
           "set_Depth(value: int): box levels of \"tree\" and \"fmm\"; 0 or less (default -1): "
           "trunc(ln N / dim) + 1, chosen at the next solve and kept. Depth > 31 makes a solve "
           "raise ValueError.")
      .def("set_trans_sym_flag", &Engine::set_trans_sym_flag, py::arg("value"), py::pos_only(),
           "set_trans_sym_flag(value: int): 1 lets \"fmm\" compute its multipole-to-local "
           "matrices once per level and offset, valid when K depends on x - y only (every "
           "compiled kernel, set_fn1); any other value (default 0): per box pair.")
      .def_property_readonly(
          "solver_type", [](const Binding& self) { return self.solver_type; },
          "The solver keyword set by set_solver_type (default \"exact\").")
      .def_property_readonly(
          "poly_ord", [](const Binding& self) { return self.poly_ord; },
          "The Chebyshev order set by set_poly_ord (default 1).")
      .def_property_readonly(
          "Depth", [](const Binding& self) { return self.Depth; },
          "The Depth setting (default -1: chosen by the next \"tree\"/\"fmm\" solve, which "
          "stores its choice here).")
      .def_property_readonly(
          "nrn_N", [](const Binding& self) { return self.nrn_N; },
          "The nrn_N setting (default -1: chosen by the next \"nrnmm\" solve, which stores "
          "its choice here).")
      .def_property_readonly(
          "trans_sym_flag", [](const Binding& self) { return self.trans_sym_flag; },
          "The trans_sym_flag setting (default 0).")
      .def("set_nthreads", &Engine::set_nthreads, py::arg("n"), py::pos_only(),
           "set_nthreads(n): threads every solve (and plan built) by this object may use; 0 "
           "(the default) leaves it to OMP_NUM_THREADS. Results do not depend on it.")
      .def_property_readonly("nthreads", [](const Binding& self) { return self.nthreads; },
                             "The set_nthreads setting (default 0: OpenMP's choice).")
      .def("set_progress", [](Binding& self, const py::object& value) {
        self.progress().set(value, Binding::class_name() + ".set_progress");
      }, py::arg("value"), py::pos_only(), progress_doc)
      .def_property_readonly(
          "progress", [](const Binding& self) { return self.progress().value(); },
          "The set_progress setting: False (the default), True or the callable.")
      .def("plan", &Binding::make_plan, py::arg("target"), py::arg("source"), py::pos_only(),
           py::kw_only(), py::arg("keep_tables") = true, py::arg("gradient") = false,
           "plan(target, source, *, keep_tables=True, gradient=False): the set-up of a solve "
           "over these points with the current settings and kernel, kept for many weight "
           "vectors (see the plan class). keep_tables=False keeps no kernel tables (M2L offset "
           "tables, near-field values): each evaluation makes them as a solve does, with the "
           "same bits. That saves their memory where a plan is evaluated once or its points "
           "are split among processes. gradient=True: with a tolerance (set_tolerance), "
           "\"fmm\" takes settings that hold the gradient (solve's grad) to it, chosen for "
           "tol / 30 (_core._GRADIENT_LOSS) since a gradient is about that much less accurate than the "
           "sums (ValueError where the model does not reach that far); without it the "
           "settings hold the sums, and asking such a plan for a gradient gives a "
           "RuntimeWarning. No effect on other solvers or without a tolerance.")
      .def_property_readonly(
          "Depth_used", [](const Binding& self) { return self.Depth_used; },
          "Levels the last \"tree\" or \"fmm\" solve used (0 before any): Depth, or fewer "
          "when the cloud is too small or too large for that many boxes (1: summed directly).")
      .def_property_readonly(
          "nrn_N_used", [](const Binding& self) { return self.nrn_N_used; },
          "Boxes per side the last \"nrnmm\" solve used (0 before any): nrn_N, or fewer when "
          "the cloud is too small or too large for that many boxes (1: summed directly).")
      .def_property_readonly(
          "timings", [](const Binding& self) { return self.timing; },
          "The engine's timing table as a new dict: stage name -> whole milliseconds, summed "
          "over the solves of this object (for example \"total time(fmm)\" for the last "
          "weighted solve). Empty before the first solve.")
      .def("set_tolerance", [](Binding& self, std::optional<double> tol) {
        // None and 0 both mean off: the engine stores a double, with 0 for no tolerance. The
        // property below maps 0 back to None, so what is read can be set again.
        self.set_tolerance(tol ? *tol : 0.0);
      }, py::arg("tol"), py::pos_only(),
      "set_tolerance(tol): \"fmm\" picks poly_ord and Depth from the tolerance model at "
      "every solve: the cheapest settings whose measured error (max |ans - exact| / max "
      "|exact| on uniform data, times a safety factor of 4) is within tol. A catalogue "
      "kernel has its own measured errors, read at the ratio of its length (scale or c; 1 / "
      "kappa for yukawa) to the edge of the points' bounding cube: the sharper the kernel "
      "on the boxes, the larger its error at a poly_ord. User kernels use one table for "
      "all (_fmm_error_table). With a "
      "catalogue kernel it also decides whether to compress the M2L tables "
      "(set_m2l_compression) and to which eps: one paired with the poly_ord so that the "
      "compression's error stays below the interpolation error, where the model (the "
      "factorisation included: once for laplace, at every level for other kernels) finds "
      "it cheaper; an eps given with set_m2l_compression is used instead. poly_ord and "
      "Depth keep their values for when it is switched off with set_tolerance(None) or 0; "
      "poly_ord_used, Depth_used and m2l_compression_used tell what the last solve used. "
      "The other solvers ignore it. Raises ValueError for a negative or non-finite tol, "
      "or one below what the model reaches in this class with any kernel (1/r in 3-D "
      "float64 reaches about 2e-13, with poly_ord up to 14; user kernels follow "
      "_fmm_error_table); a solve raises ValueError for one its kernel cannot reach on "
      "its points (use \"exact\").")
      .def_property_readonly(
          "tolerance",
          [](const Binding& self) -> py::object {
            return self.tolerance > 0 ? py::object(py::float_(self.tolerance)) : py::none();
          },
          "The set_tolerance setting, or None (the default: off).")
      .def("set_m2l_compression", [](Binding& self, std::optional<double> eps) {
        // The same convention as for the tolerance: None is stored as 0, and a setting of 0 reads
        // back as None.
        self.set_m2l_compression(eps ? *eps : 0.0);
      }, py::arg("eps"), py::pos_only(),
      "set_m2l_compression(eps): \"fmm\" with trans_sym_flag 1 and a catalogue kernel "
      "(set_kernel) replaces each level's multipole-to-local matrices K_s by U C_s U^T, U "
      "the leading singular vectors of all of them (singular values down to eps times the "
      "largest), C_s small: each translation costs rank^2 instead of ((p + 1)^dim)^2, for "
      "a factorisation per plan or solve (one for all levels of 1/r). The sums then differ "
      "from the uncompressed ones by a small multiple of eps times sum_j |K w_j|; they "
      "still have the same bits for any thread count, and plans keep the compressed "
      "tables. It pays at high poly_ord (6 and more in 3-D) and with plans evaluated "
      "again. A kernel other than laplace is factorised level by level, and a level is "
      "compressed only where the rest of its factorisation and the compressed pass cost "
      "less than the full pass over its box pairs; a level left full keeps one offset's "
      "matrix per symmetry class (plan.m2l_ranks is 0 there). With compression, M2M and "
      "L2L apply their transfer weights one axis at a time (far fewer multiply-adds at "
      "high poly_ord; the sums move by rounding only). Below 1e-11 (the factorisation's accuracy) and for user kernels the tables "
      "stay full; other solvers and trans_sym_flag 0 ignore it. set_m2l_compression(None) "
      "or 0 switches it off (the default); with set_tolerance the model then chooses. An "
      "eps set here is used with a tolerance as well (the model then chooses poly_ord and "
      "Depth only). Raises ValueError unless 0 <= eps < 1.")
      .def_property_readonly(
          "m2l_compression",
          [](const Binding& self) -> py::object {
            return self.m2l_compression > 0 ? py::object(py::float_(self.m2l_compression))
                                            : py::none();
          },
          "The set_m2l_compression setting, or None (the default: off).")
      .def_property_readonly(
          "poly_ord_used", [](const Binding& self) { return self.poly_ord_used; },
          "The poly_ord of the last \"tree\" or \"fmm\" solve (0 before any): poly_ord, or "
          "the tolerance model's choice.")
      .def("set_near_regions", [](Binding& self, std::optional<bool> value) {
        // Passed on as it is, since here None is a third state beside True and False: it leaves
        // the decision to whether a tolerance is set.
        self.set_near_regions(value);
      }, py::arg("value"), py::pos_only(),
      "set_near_regions(value): whether \"fmm\" looks for near regions (see "
      "near_regions_used): None (the default) with a tolerance only, True with any settings "
      "(poly_ord, Depth and compression as given; each region's Depth from the tolerance "
      "model), False never. Python callables never take them.")
      .def_property_readonly(
          "near_regions",
          [](const Binding& self) -> py::object {
            return self.near_regions ? py::object(py::bool_(*self.near_regions)) : py::none();
          },
          "The set_near_regions setting, or None (the default: with a tolerance only).")
      .def_property_readonly(
          "near_regions_used", [](const Binding& self) { return self.near_regions_used; },
          "The near regions of the last \"fmm\" solve (0 before any, and without a "
          "tolerance unless set_near_regions(True)): finest boxes of clustered points (a blob much smaller than the boxes) "
          "whose targets took the sources of the heavily loaded boxes around them from an "
          "\"fmm\" solve of their own, on a grid fitted to those points, where the "
          "tolerance model found that cheaper than their direct sum (regions inside "
          "regions counted too).")
      .def_property_readonly(
          "targets_beside_regions_used",
          [](const Binding& self) { return self.targets_beside_regions_used; },
          "The targets of the last \"fmm\" solve (0 before any, and without near regions) "
          "that lie beside a near region, outside its cluster's core (the targets of a box "
          "beside a blob, a blob's own outermost points), and took the region's sources from "
          "its multipoles, walking its grid, instead of summing them directly.")
      .def_property_readonly(
          "near_regions_with_surroundings_used",
          [](const Binding& self) { return self.near_regions_with_surroundings_used; },
          "The near regions of the last \"fmm\" solve (0 before any, and without near "
          "regions) whose targets, all in one finest box, took the sources around the "
          "cluster (the box's lightly loaded neighbours and the points outside the cluster's "
          "core) through the region's local expansions where those lie apart, and directly "
          "only near them, instead of their whole direct sum.")
      .def_property_readonly(
          "near_regions_with_far_field_used",
          [](const Binding& self) { return self.near_regions_with_far_field_used; },
          "Of near_regions_with_surroundings_used, the regions whose cube lies inside their "
          "targets' box and that took their targets' far field as well: the box's local "
          "expansion at the nodes of their cube, carried down their own grid, in place of "
          "the outer grid's L2P for those targets.")
      .def_property_readonly(
          "far_pairs_used", [](const Binding& self) { return self.far_pairs_used; },
          "The far pairs of the last \"fmm\" solve summed directly (0 before any, and "
          "without a tolerance): pairs of well-separated finest boxes holding so few points "
          "that the tolerance model found their direct sum cheaper than the M2L product "
          "that would carry it (near regions' grids counted too).")
      .def_property_readonly(
          "m2l_compression_used",
          [](const Binding& self) -> py::object {
            return self.m2l_compression_used > 0
                       ? py::object(py::float_(self.m2l_compression_used))
                       : py::none();
          },
          "The eps the M2L tables of the last \"fmm\" solve were compressed to "
          "(set_m2l_compression, or the tolerance model's choice), or None when compression "
          "did not apply (off, another solver, trans_sym_flag 0, a user kernel, eps below "
          "the floor) or before any solve. Where no rank below the node count reaches eps "
          "a level's table stays full (a plan's m2l_ranks tells).")
      // The tolerance model: the measured errors at poly_ord 1, 2, ...; the
      // (poly_ord, Depth, compression) chosen for a tolerance; the cheapest
      // Depth (and compression) for a poly_ord; the eps paired with it.
      .def_static("_fmm_error_table", [] { return fmm_error_table<Scalar, dim>(); },
      "_fmm_error_table(): the model's errors at poly_ord 1, 2, ... for user kernels.")
      .def("_model_errors", [](const Binding& self, const InputArray<Scalar>& targets,
                               const InputArray<Scalar>& sources) {
        // The checks have to come before the views are built, because InputPoints trusts the width
        // when it reads the rows.
        check_ndim(targets, "targets", 2);
        check_width(targets, "targets", dim);
        check_ndim(sources, "sources", 2);
        check_width(sources, "sources", dim);
        const InputPoints<Scalar, dim> x(targets), y(sources);
        // Declared after x and y, so it is destroyed before them: the lock is back when the views
        // drop their references to the arrays. The returned table is a C++ value that pybind11
        // converts after the lambda has finished.
        py::gil_scoped_release release;
        return model_error_table<Scalar, dim>(self.modelled_kernel(x.view(), y.view()));
      }, py::arg("targets"), py::arg("sources"),
      "_model_errors(targets, sources): the model's errors at poly_ord 1, 2, ... for this "
      "engine's kernel on these points (a catalogue kernel's own table, read at its length "
      "over the bounding cube's edge; _fmm_error_table for a user kernel).")
      .def("_model_errors_for_edge", [](const Binding& self, double edge) {
        return model_error_table<Scalar, dim>(self.modelled_kernel(edge));
      }, py::arg("edge"),
      "_model_errors_for_edge(edge): _model_errors for points whose bounding cube has this "
      "edge (not finite: the worst rows).")
      // The settings a tolerance's solve takes where the model's error grows
      // with the Depth (1-D, kernels like 1/r): poly_ord and Depth chosen
      // together on the points.
      .def("_settings_on_points", [](const Binding& self, double tol,
                                     const InputArray<Scalar>& targets,
                                     const InputArray<Scalar>& sources, bool gradient) {
        // Written as a negation so that NaN is refused too; tol <= 0 would let it through.
        if (!(tol > 0)) throw py::value_error("tol must be > 0");
        check_ndim(targets, "targets", 2);
        check_width(targets, "targets", dim);
        check_ndim(sources, "sources", 2);
        check_width(sources, "sources", dim);
        const InputPoints<Scalar, dim> x(targets), y(sources);
        // The tolerance and the gradient choice are set on a copy, so asking what a solve would
        // choose leaves the object as it was. The copy lives outside the block below and is
        // destroyed with the GIL held, as a Python kernel inside it requires.
        VORN<Scalar, dim> engine = self;
        engine.tolerance = tol;
        engine.model_for_gradient = gradient;
        Point<Scalar, dim> origin{};
        Scalar length = 0;
        FmmSettings chosen;
        {
          py::gil_scoped_release release;
          // Finite points are required before the cube is computed, since a NaN or an infinity has
          // no cube around it. The cube call then fills origin and length, which the choice of
          // settings needs.
          engine.require_finite_points(x.view(), y.view());
          engine.solve_bounding_cube(x.view(), y.view(), origin, length);
          chosen = engine.cheapest_settings_on_points(x.view(), y.view(), origin, length);
        }
        // Made after the block has given the lock back. An eps of 0 in the chosen settings means
        // full tables and is shown as None.
        return py::make_tuple(chosen.poly_ord, chosen.Depth,
                              optional_eps(chosen.m2l_compression));
      }, py::arg("tol"), py::arg("targets"), py::arg("sources"), py::kw_only(),
         py::arg("gradient") = false,
      "_settings_on_points(tol, targets, sources, *, gradient=False): the (poly_ord, Depth, "
      "m2l_compression or None) a solve with this tolerance takes on these points where "
      "the model's error grows with the Depth (1-D, kernels like 1/r), chosen together on "
      "the occupied boxes; gradient: held to tol / the gradient loss, as a gradient plan.")
      .def("_error_grows_with_depth", [](const Binding& self) {
        return self.model_error_grows_with_depth();
      },
      "_error_grows_with_depth(): whether the model's error grows with the Depth for this "
      "engine's kernel (1-D, kernels like 1/r), so that _settings_on_points chooses.")
      .def_static("_fmm_settings", [](double tol, std::size_t n_targets, std::size_t n_sources,
                                      std::optional<std::string> kernel,
                                      std::optional<std::vector<double>> errors,
                                      bool gradient) {
        // The optional table is passed as a pointer that is null when no errors were given. It
        // points into the lambda's own argument, which lives until the call is over.
        const FmmSettings chosen = choose_fmm_settings<Scalar, dim>(
            tol, n_targets, n_sources, compression_options(kernel, gradient),
            errors ? &*errors : nullptr);
        return py::make_tuple(chosen.poly_ord, chosen.Depth, optional_eps(chosen.m2l_compression));
      }, py::arg("tol"), py::arg("n_targets"), py::arg("n_sources"),
         py::arg("kernel") = py::none(), py::arg("errors") = py::none(), py::kw_only(),
         py::arg("gradient") = false,
      "_fmm_settings(tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): "
      "the tolerance model's (poly_ord, Depth, m2l_compression or None); kernel: a catalogue "
      "name whose tables the model may compress and whose near-field pair costs it counts "
      "(None: full tables, 1/r's costs); errors: the table to read (_model_errors; None: "
      "_fmm_error_table); gradient: near-field pairs cost what they do with their gradient "
      "(as for a plan built with gradient=True; tol is not divided).")
      .def_static("_cheapest_settings", [](int poly_ord, double tol, std::size_t n_targets,
                                           std::size_t n_sources,
                                           std::optional<std::string> kernel,
                                           std::optional<std::vector<double>> errors,
                                           bool gradient) {
        // Orders below 1 are refused, as the model's error tables begin at poly_ord 1.
        if (poly_ord < 1) throw py::value_error("poly_ord must be >= 1");
        const FmmSettings chosen = cheapest_settings_for<Scalar, dim>(
            poly_ord, tol, n_targets, n_sources, compression_options(kernel, gradient),
            errors ? &*errors : nullptr);
        // poly_ord is left out of the result because the caller fixed it; _fmm_settings returns it
        // as well.
        return py::make_tuple(chosen.Depth, optional_eps(chosen.m2l_compression));
      }, py::arg("poly_ord"), py::arg("tol"), py::arg("n_targets"), py::arg("n_sources"),
         py::arg("kernel") = py::none(), py::arg("errors") = py::none(), py::kw_only(),
         py::arg("gradient") = false,
      "_cheapest_settings(poly_ord, tol, n_targets, n_sources, kernel=None, errors=None, *, "
      "gradient=False): the model's cheapest (Depth, m2l_compression or None) at this "
      "poly_ord for tol; kernel as for _fmm_settings (None: full tables, the Depth of "
      "_cheapest_depth); errors and gradient as for _fmm_settings.")
      .def_static("_paired_m2l_compression", [](int poly_ord) {
        return optional_eps(paired_m2l_compression<Scalar, dim>(poly_ord));
      }, py::arg("poly_ord"),
      "_paired_m2l_compression(poly_ord): the eps the tolerance model pairs with poly_ord, "
      "or None.")
      .def("_m2l_factorisation", [](const Binding& self, double eps, bool symmetric, int level) {
        return m2l_factorisation(self, eps, symmetric, level);
      }, py::arg("eps"), py::arg("symmetric") = true, py::arg("level") = 2,
      "_m2l_factorisation(eps, symmetric=True, level=2): builds and compresses the offset "
      "table of this engine's poly_ord and kernel at `level` of the unit cube and returns "
      "the CPU seconds of its steps (dict: table = every slot's kernel values, gram, "
      "eigen, small; total = what a solve pays for the table, with the symmetries only "
      "the representatives' kernel values) with the rank and the number of slots whose "
      "products were formed; symmetric=False forms every slot's own products. For the "
      "benchmarks.")
      .def_static("_cheapest_depth", [](int poly_ord, std::size_t n_targets,
                                        std::size_t n_sources) {
        // Order 0 is allowed here, unlike in _cheapest_settings: it means (0 + 1)^dim = 1 node per
        // box, and no error table is read.
        if (poly_ord < 0) throw py::value_error("poly_ord must be >= 0");
        return cheapest_depth<dim>(poly_ord, n_targets, n_sources);
      }, py::arg("poly_ord"), py::arg("n_targets"), py::arg("n_sources"))
      // The cheapest Depth for a poly_ord counted on these points' occupied
      // boxes (the cube a solve computes around them), as a solve with a
      // tolerance chooses it (near_regions: counting the near regions that
      // solve finds, as it does for the built-in and catalogue kernels).
      .def_static("_cheapest_depth_for", [](int poly_ord, const InputArray<Scalar>& targets,
                                            const InputArray<Scalar>& sources,
                                            std::optional<double> m2l_compression,
                                            std::optional<std::string> kernel, bool gradient,
                                            bool near_regions) {
        if (poly_ord < 0) throw py::value_error("poly_ord must be >= 0");
        check_ndim(targets, "targets", 2);
        check_width(targets, "targets", dim);
        check_ndim(sources, "sources", 2);
        check_width(sources, "sources", dim);
        const InputPoints<Scalar, dim> x(targets), y(sources);
        // A new engine with default settings, so the answer depends on the arguments alone; as no
        // cube was given to it, the cube is the one around these points.
        Engine engine;
        Point<Scalar, dim> origin{};
        Scalar length = 0;
        // Held to the end of the lambda. What follows works on C++ values, and the views, declared
        // earlier, are destroyed after the lock is back.
        py::gil_scoped_release release;
        engine.require_finite_points(x.view(), y.view());
        engine.solve_bounding_cube(x.view(), y.view(), origin, length);
        // None and 0 both mean full tables. The rank passed on below is then 0, and otherwise the
        // rank the model expects at this poly_ord; the value of the eps itself has no further
        // influence.
        const bool compressed = m2l_compression && *m2l_compression > 0;
        const CompressionOptions options = compression_options(kernel, gradient);
        return engine.cheapest_depth_for(
            poly_ord, x.view(), y.view(), origin, length,
            compressed ? modelled_m2l_rank<Scalar, dim>(poly_ord) : 0, options.once,
            options.near_pair_cost, near_regions);
      }, py::arg("poly_ord"), py::arg("targets"), py::arg("sources"),
         py::arg("m2l_compression") = py::none(), py::arg("kernel") = py::none(),
         py::kw_only(), py::arg("gradient") = false, py::arg("near_regions") = true)
      .def("set_bounding_cube", &Binding::set_cube, py::arg("origin"),
           py::arg("length") = py::none(), py::pos_only(),
           "set_bounding_cube(origin, length): \"nrnmm\", \"tree\" and \"fmm\" cut this cube "
           "(lowest corner origin, a sequence of dim numbers, and edge length, converted to "
           "the class's dtype) into boxes instead of the cube around the points. Solves over "
           "parts of one problem (targets split between processes) then share one box grid "
           "and give each target the bits of the whole solve with the same cube and Depth. A "
           "solve with a point outside the cube raises ValueError. set_bounding_cube(None) "
           "returns to the cube computed from the points (the default). Raises ValueError for "
           "an origin of the wrong length, a non-finite origin or an edge that is not finite "
           "and positive.")
      .def_property_readonly(
          "bounding_cube", &Binding::cube,
          "(origin, length) as given to set_bounding_cube, or None (the default: the cube "
          "around the points of each solve).")
      .def("finest_boxes", &Binding::boxes_of, py::arg("points"), py::pos_only(),
           "finest_boxes(points) -> uint64 array: the linear index (last axis fastest) of the "
           "finest box of each point, shape (n, dim), on the grid that \"tree\" and \"fmm\" "
           "use with the given bounding cube and Depth (all 0 when that grid has a single "
           "box). Raises ValueError without set_bounding_cube and a Depth >= 1, or for a "
           "point outside the cube.")
      // The cube a solve computes around these points (no cube given).
      .def_static("_cube_around", [](const InputArray<Scalar>& points) {
        check_ndim(points, "points", 2);
        check_width(points, "points", dim);
        const InputPoints<Scalar, dim> view(points);
        Engine engine;
        Point<Scalar, dim> origin{};
        Scalar length = 0;
        // The empty second view stands for a set without points, so the cube is the one around the
        // given points alone. For the cube of a solve, a caller has to pass targets and sources
        // joined in one array.
        engine.solve_bounding_cube(view.view(), PointView<Scalar, dim>{}, origin, length);
        py::list corner;
        for (int k = 0; k < dim; ++k) corner.append(static_cast<double>(origin[k]));
        return py::make_tuple(corner, static_cast<double>(length));
      }, py::arg("points"))
      // Finest boxes per side of the grid finest_boxes uses.
      .def("_boxes_per_side", [](const Binding& self) {
        return self.finest_boxes_per_side();
      })
      .def("near_boxes", [](const Binding& self,
                            const py::array_t<std::uint64_t,
                                              py::array::c_style | py::array::forcecast>& boxes) {
        if (boxes.ndim() != 1) throw py::value_error("boxes must be one-dimensional");
        // The range from data() is valid because the argument type asks for a C-contiguous array:
        // a strided one has been converted by now. An empty array gives an empty vector.
        const std::vector<std::uint64_t> given(boxes.data(), boxes.data() + boxes.shape(0));
        const std::vector<std::uint64_t> near = self.near_boxes(given);
        py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(near.size()));
        std::copy(near.begin(), near.end(), out.mutable_data());
        return out;
      }, py::arg("boxes"), py::pos_only(),
      "near_boxes(boxes) -> uint64 array: the finest boxes (ascending) whose sources the "
      "near field of these finest boxes reads, on the grid of finest_boxes.")
      .def("far_boxes", [](const Binding& self,
                           const py::array_t<std::uint64_t,
                                             py::array::c_style | py::array::forcecast>& boxes) {
        if (boxes.ndim() != 1) throw py::value_error("boxes must be one-dimensional");
        const std::vector<std::uint64_t> given(boxes.data(), boxes.data() + boxes.shape(0));
        py::list levels;
        // One array is made per level, in the engine's order, so the index in the returned list is
        // the level. A level without boxes still contributes an empty array and keeps the later
        // ones in place.
        for (const std::vector<std::uint64_t>& level : self.far_boxes(given)) {
          py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(level.size()));
          std::copy(level.begin(), level.end(), out.mutable_data());
          levels.append(out);
        }
        return levels;
      }, py::arg("boxes"), py::pos_only(),
      "far_boxes(boxes) -> list of uint64 arrays, one per level: the boxes (ascending) whose "
      "multipole expansions the far field of these finest boxes reads in \"fmm\" (their "
      "interaction lists and those of their ancestors), on the grid of finest_boxes. With "
      "an \"fmm\" plan's upward(weights), those boxes of each level are all that "
      "evaluate_targets needs for targets in these boxes.")
      // partial + the "exact" sums over these sources, accumulated onto
      // partial in source order (consecutive parts of the sources give the
      // bits of one "exact" solve over all of them).
      .def("_add_exact", [](Binding& self, const InputArray<Scalar>& target,
                            const InputArray<Scalar>& source_weight,
                            const InputArray<Scalar>& source,
                            const InputArray<Scalar>& partial) {
        check_ndim(target, "target", 2);
        check_width(target, "target", dim);
        check_ndim(source, "source", 2);
        check_width(source, "source", dim);
        check_ndim(source_weight, "source_weight", 1);
        check_ndim(partial, "partial", 1);
        // All arrays are known to have the right number of dimensions at this point, so comparing
        // first axes is enough. partial needs one value per target, because it is the starting
        // value of that target's sum.
        if (source_weight.shape(0) != source.shape(0) || partial.shape(0) != target.shape(0))
          throw py::value_error("_add_exact: the lengths of the arrays do not fit");
        const InputPoints<Scalar, dim> targets(target);
        const InputWeights<Scalar> weights(source_weight);
        const InputPoints<Scalar, dim> sources(source);
        const InputWeights<Scalar> start(partial);
        // A copy of partial, to which the engine adds in place; the caller's array is left alone.
        // Starting from partial = [1.0], one source with kernel value 0.5 and weight 2 gives
        // [2.0]. Chaining calls continues the additions in the same order as one long sum.
        std::vector<Scalar> sums(start.view().begin(), start.view().end());
        {
          py::gil_scoped_release release;
          self.add_exact_sums(targets.view(), weights.view(), sources.view(), sums);
        }
        py::array_t<Scalar> out(static_cast<py::ssize_t>(sums.size()));
        std::copy(sums.begin(), sums.end(), out.mutable_data());
        return out;
      })
      // The Depth the rule gives for n targets (Depth setting below 1).
      .def_static("_depth_rule", [](std::size_t n_targets) {
        // A new engine has a Depth below 1, the state in which the rule applies. The rule writes
        // its choice into the engine, from where it is returned. By the formula in the set_Depth
        // docstring, 1000 targets in 3-D give trunc(6.908 / 3) + 1 = 3.
        Engine engine;
        engine.apply_depth_rule(n_targets);
        return engine.Depth;
      }, py::arg("n_targets"))
      .def("__repr__", &describe<Scalar, dim>)
      // Peak bytes a solve with these counts would allocate (None: beyond 64 bits).
      .def("_memory_estimate", [](const Binding& self, std::uint64_t n_targets,
                                  std::uint64_t n_sources, bool weighted) -> py::object {
        // The estimate is arithmetic on the counts and the settings; no points are needed.
        // representable is tested first, because whole_call means nothing once the count no longer
        // fits.
        const MemoryEstimate e = estimate_call_memory(self, n_targets, n_sources, weighted);
        return e.representable ? py::object(py::int_(e.whole_call)) : py::object(py::none());
      }, py::arg("n_targets"), py::arg("n_sources"), py::arg("weighted") = true);
}

}  // namespace vorn

// The compiled part of the package pyvorn (python/pyvorn/__init__.py re-exports
// the classes).
PYBIND11_MODULE(_core, module) {
  module.doc() =
      "The compiled classes of pyvorn: vornd1, vornf1, vornd2, vornf2, vornd3, vornf3 "
      "(import them from pyvorn).";
  // Applies to the exceptions that leave this module's functions. Those matching neither clause
  // pass out of the function again, and pybind11 goes on to its other translators, so the standard
  // mappings still work.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      // An empty exception_ptr must not be rethrown, hence the test.
      if (error) std::rethrow_exception(error);
    } catch (const vorn::insufficient_memory& e) {
      // MemoryError lets Python code handle a refused allocation as it would one of its own; the
      // text from the engine is kept.
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_function_call&) {
      // pybind11 would also make a RuntimeError of bad_function_call, but with the library's bare
      // text. This message says which setters lead to the state and how to leave it.
      PyErr_SetString(PyExc_RuntimeError,
                      "the kernel is empty (set_fn1 or set_fn2 was given None); "
                      "install a callable before solving");
    }
  });
  // The hot loops' instruction set is chosen once, here (VORN_ISA may lower
  // it; a bad value fails the import with its message).
  const vorn::Isa isa = vorn::active_isa();
  // The value is captured, so the function reports the choice made at import even if the
  // environment variable changes later.
  module.def(
      "_instruction_set", [isa]() { return std::string(vorn::isa_name(isa)); },
      "The instruction set of the hot loops in this process: \"baseline\", \"avx2\", "
      "\"avx512\" (a portable build; the best the CPU runs, lowered by the environment "
      "variable VORN_ISA when the module loads) or \"native\" (a VORN_NATIVE build).");
  // How much less accurate "fmm"'s gradient is than its sums, as the
  // tolerance model counts it (plan(..., gradient=True) and kernel_sum).
  module.attr("_GRADIENT_LOSS") = vorn::kGradientLoss;
  // What a measured error is multiplied by before it is compared with a
  // tolerance (the tolerance model's and kernel_sum's choices).
  module.attr("_TOLERANCE_SAFETY") = vorn::kToleranceSafety;
  // One call per class. The letter has to fit the type, "d" for double and "f" for float, so that
  // the registered name equals class_name(): double, 3 and "d" give vornd3. A further dimension or
  // type needs its line here and a mention in the module's docstring.
  vorn::make_python<double, 1>(module, "d");
  vorn::make_python<float, 1>(module, "f");
  vorn::make_python<double, 2>(module, "d");
  vorn::make_python<float, 2>(module, "f");
  vorn::make_python<double, 3>(module, "d");
  vorn::make_python<float, 3>(module, "f");
}
