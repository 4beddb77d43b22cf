// Plans from Python: engine.plan(target, source) builds one; plan.solve
// evaluates it for weight vectors (one or k columns). Included by
// pyvorn_module.cpp after its array helpers, monitor and kernel wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/box_location.hpp"
#include "vorn/plan.hpp"
#include "vorn/tolerance_model.hpp"

namespace vorn {
namespace {

// A quarter of what the process can still obtain: the kept kernel tables
// must leave room for the evaluations and for everything else the caller does.
std::uint64_t plan_table_budget() { return obtainable_memory_bytes() / 4; }

template <class Scalar, int dim>
class PyPlan {
 public:
  using Engine = VORN<Scalar, dim>;
  using PlanType = Plan<Scalar, dim>;

  static std::string class_name() {
    return std::string("vorn") + (sizeof(Scalar) == 8 ? "d" : "f") + std::to_string(dim) +
           ".Plan";
  }

  // Built from a snapshot of the engine taken with the GIL held, as a solve
  // is, and with the GIL released unless the kernel calls Python; the
  // automatic Depth or nrn_N reaches the engine afterwards, with the GIL.
  // The plan reports progress as its engine did (set_progress changes it).
  // keep_tables = false keeps no kernel tables: every evaluation makes them
  // as a solve does (for plans evaluated once, where they would only take
  // memory). for_gradient: settings chosen by a tolerance hold the gradient
  // to it (Plan).
  PyPlan(Engine& engine, PointList<Scalar, dim> targets, PointList<Scalar, dim> sources,
         const ProgressOption& progress, bool keep_tables, bool for_gradient = false)
      : keep_tables_(keep_tables), progress_(progress) {
    Engine snapshot = engine;
    const int Depth_at_start = engine.Depth;
    const int nrn_N_at_start = engine.nrn_N;
    try {
      run_monitored(snapshot.uses_compiled_kernel(), progress_, [&] {
        plan_ = std::make_unique<PlanType>(snapshot, std::move(targets), std::move(sources),
                                           keep_tables ? plan_table_budget() : 0, for_gradient);
      });
      gradient_within_tolerance_ = plan_->gradient_within_tolerance();
    } catch (...) {
      engine.absorb_finished_solve(snapshot, Depth_at_start, nrn_N_at_start);
      throw;
    }
    engine.absorb_finished_solve(snapshot, Depth_at_start, nrn_N_at_start);
  }

  // weights: (M,) or (M, k); ans: (N,) or (N, k), a writable floating array;
  // grad (None, or with the gradient): (N, dim) or (N, k, dim), a writable
  // array of the class's dtype.
  void solve(const InputArray<Scalar>& weights, const py::object& ans_object,
             const py::object& grad_object) {
    py::array ans = require_float_ndarray(ans_object);
    const std::size_t N = plan_->targets().size(), M = plan_->sources().size();
    if (weights.ndim() != 1 && weights.ndim() != 2)
      throw py::value_error("weights must have shape (M,) or (M, k), got " +
                            std::to_string(weights.ndim()) + " dimensions");
    if (static_cast<std::size_t>(weights.shape(0)) != M)
      throw py::value_error("weights have " + std::to_string(weights.shape(0)) +
                            " rows but the plan has " + std::to_string(M) + " sources");
    const std::size_t k = weights.ndim() == 2 ? static_cast<std::size_t>(weights.shape(1)) : 1;
    if (ans.ndim() != weights.ndim() || static_cast<std::size_t>(ans.shape(0)) != N ||
        (weights.ndim() == 2 && static_cast<std::size_t>(ans.shape(1)) != k))
      throw py::value_error("ans must have shape " +
                            std::string(weights.ndim() == 2
                                            ? "(" + std::to_string(N) + ", " + std::to_string(k) + ")"
                                            : "(" + std::to_string(N) + ",)") +
                            " for these weights");
    require_writable(ans);
    std::optional<py::array> grad;
    if (!grad_object.is_none()) {
      grad = gradient_array(grad_object, N, weights.ndim() == 2 ? &k : nullptr);
      plan_->require_gradient();
      if (!gradient_within_tolerance_) warn_gradient_beyond_tolerance();
    }
    SolvingFlag solving(solving_, class_name());

    // The weights in the plan's precision, C-contiguous (read in place when
    // they already are); the result is written once, after a successful
    // evaluation.
    if (k == 1 && weights.ndim() == 1) {
      const InputWeights<Scalar> column(weights);
      std::vector<Scalar> out, gradient;
      run_monitored(plan_->engine().uses_compiled_kernel(), progress_, [&] {
        if (grad) {
          plan_->solve_gradient(column.view(), out, gradient);
        } else {
          plan_->solve(column.view(), out);
        }
      });
      write_result(ans, out);
      if (grad) write_gradient(*grad, gradient);
      return;
    }
    const py::array_t<Scalar, py::array::c_style | py::array::forcecast> w(weights);
    py::array_t<Scalar> result(std::vector<py::ssize_t>(ans.shape(), ans.shape() + ans.ndim()));
    std::vector<Scalar> gradient(grad ? N * k * dim : 0);
    const Scalar* w_data = w.data();
    Scalar* r_data = result.mutable_data();
    run_monitored(plan_->engine().uses_compiled_kernel(), progress_, [&] {
      if (grad) {
        plan_->solve_columns_gradient(w_data, k, r_data, gradient.data());
      } else {
        plan_->solve_columns(w_data, k, r_data);
      }
    });
    ans[py::ellipsis()] = result;
    if (grad) write_gradient(*grad, gradient);
  }

  py::object call(const InputArray<Scalar>& weights, bool gradient) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(plan_->targets().size())};
    if (weights.ndim() == 2) shape.push_back(weights.shape(1));
    py::array_t<Scalar> ans(shape);
    if (!gradient) {
      solve(weights, ans, py::none());
      return std::move(ans);
    }
    shape.push_back(dim);
    py::array_t<Scalar> grad(shape);
    solve(weights, ans, grad);
    return py::make_tuple(ans, grad);
  }

  // Finest box of every target ("fmm").
  py::array_t<std::uint64_t> target_boxes() const {
    const std::vector<std::uint64_t> boxes = plan_->target_boxes();
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(boxes.size()));
    std::copy(boxes.begin(), boxes.end(), out.mutable_data());
    return out;
  }

  // The multipole expansions for these weights: a list with one
  // (boxes, coefficients) pair per level (levels 0 and 1 hold none): the
  // boxes holding sources, ascending, and their coefficients by rows.
  py::list upward(const InputArray<Scalar>& weights) {
    check_ndim(weights, "weights", 1);
    const InputWeights<Scalar> w(weights);
    SolvingFlag solving(solving_, class_name());
    std::vector<CoefficientTable<Scalar>> multipole;
    run_monitored(plan_->engine().uses_compiled_kernel(), progress_,
                  [&] { multipole = plan_->upward(w.view()); });
    return as_levels(multipole);
  }

  // (boxes, coefficients): the finest-level expansions of the boxes holding
  // this plan's sources.
  py::tuple p2m(const InputArray<Scalar>& weights) {
    check_ndim(weights, "weights", 1);
    const InputWeights<Scalar> w(weights);
    SolvingFlag solving(solving_, class_name());
    std::vector<std::uint64_t> boxes;
    std::vector<Scalar> rows;
    run_monitored(plan_->engine().uses_compiled_kernel(), progress_,
                  [&] { plan_->finest_expansions(w.view(), boxes, rows); });
    const std::size_t q = boxes.empty() ? 0 : rows.size() / boxes.size();
    py::array_t<std::uint64_t> box_array(static_cast<py::ssize_t>(boxes.size()));
    std::copy(boxes.begin(), boxes.end(), box_array.mutable_data());
    py::array_t<Scalar> row_array({static_cast<py::ssize_t>(boxes.size()),
                                   static_cast<py::ssize_t>(q)});
    std::copy(rows.begin(), rows.end(), row_array.mutable_data());
    return py::make_tuple(box_array, row_array);
  }

  // Every level from the expansions of all parts at one level (None: the
  // finest): boxes and coefficients as two arrays (ascending boxes), or as
  // two lists with one array per part (each part's boxes ascending, no box
  // in two parts). The rows go straight into the level's table (no
  // concatenated copy); the finer levels come back without boxes.
  py::list m2m(const py::object& boxes, const py::object& rows, const py::object& level_arg) {
    using BoxArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
    using RowArray = py::array_t<Scalar, py::array::c_style | py::array::forcecast>;
    const bool parts = py::isinstance<py::list>(boxes) || py::isinstance<py::tuple>(boxes);
    std::vector<BoxArray> box_parts;
    std::vector<RowArray> row_parts;
    if (parts) {
      if (!(py::isinstance<py::list>(rows) || py::isinstance<py::tuple>(rows)) ||
          py::len(rows) != py::len(boxes))
        throw py::value_error("m2m needs as many coefficient arrays as box arrays");
      for (const py::handle item : boxes) box_parts.push_back(py::cast<BoxArray>(item));
      for (const py::handle item : rows) row_parts.push_back(py::cast<RowArray>(item));
    } else {
      box_parts.push_back(py::cast<BoxArray>(boxes));
      row_parts.push_back(py::cast<RowArray>(rows));
    }
    const std::size_t q = grid_cells<dim>(static_cast<std::uint64_t>(plan_->engine().poly_ord + 1));
    const int level = level_arg.is_none() ? -1 : py::cast<int>(level_arg);
    if (level == -1 && !level_arg.is_none())
      throw py::value_error("level must be None or a level of the plan, got -1");
    const std::size_t count = plan_->box_count(level);  // checks the level
    CoefficientTable<Scalar> table(count);
    for (std::size_t p = 0; p < box_parts.size(); ++p) {
      const BoxArray& part_boxes = box_parts[p];
      const RowArray& part_rows = row_parts[p];
      if (part_boxes.ndim() != 1 || part_rows.ndim() != 2 ||
          part_rows.shape(0) != part_boxes.shape(0) ||
          (part_boxes.shape(0) > 0 && static_cast<std::size_t>(part_rows.shape(1)) != q))
        throw py::value_error("m2m needs boxes of shape (n,) and coefficients of shape (n, " +
                              std::to_string(q) + ")");
      const std::uint64_t* box = part_boxes.data();
      const Scalar* data = part_rows.data();
      for (py::ssize_t r = 0; r < part_boxes.shape(0); ++r) {
        if (box[r] >= count || (r > 0 && box[r] <= box[r - 1]))
          throw py::value_error("the boxes of the expansions must be ascending and below " +
                                std::to_string(count));
        if (!table[box[r]].empty())
          throw py::value_error("box " + std::to_string(box[r]) + " is in two parts");
        table[box[r]].assign(data + r * q, data + (r + 1) * q);
      }
    }
    SolvingFlag solving(solving_, class_name());
    std::vector<CoefficientTable<Scalar>> multipole;
    run_monitored(plan_->engine().uses_compiled_kernel(), progress_,
                  [&] { multipole = plan_->expansions_from_level(std::move(table), level); });
    return as_levels(multipole);
  }

  // One (boxes, coefficients) pair per level: the boxes that have a vector.
  py::list as_levels(const std::vector<CoefficientTable<Scalar>>& multipole) const {
    const std::size_t q = grid_cells<dim>(static_cast<std::uint64_t>(plan_->engine().poly_ord + 1));
    py::list levels;
    for (const auto& table : multipole) {
      std::vector<std::uint64_t> present;
      for (std::size_t b = 0; b < table.size(); ++b)
        if (!table[b].empty()) present.push_back(b);
      py::array_t<std::uint64_t> boxes(static_cast<py::ssize_t>(present.size()));
      std::copy(present.begin(), present.end(), boxes.mutable_data());
      py::array_t<Scalar> rows({static_cast<py::ssize_t>(present.size()),
                                static_cast<py::ssize_t>(q)});
      Scalar* data = rows.mutable_data();
      for (std::size_t r = 0; r < present.size(); ++r) {
        const std::vector<Scalar>& vector = table[present[r]];
        if (vector.size() != q) throw std::logic_error("an expansion of unexpected length");
        std::copy(vector.begin(), vector.end(), data + r * q);
      }
      levels.append(py::make_tuple(boxes, rows));
    }
    return levels;
  }

  // The tables of a list of (boxes, coefficients) pairs (as upward gives
  // them; a subset of the boxes is enough for the targets that read only
  // those), on this plan's grid.
  std::vector<CoefficientTable<Scalar>> from_levels(const py::list& levels) const {
    const int count = static_cast<int>(py::len(levels));
    if (count != plan_->levels())
      throw py::value_error("the multipole expansions do not have this plan's shape (" +
                            std::to_string(plan_->levels()) + " levels)");
    std::vector<CoefficientTable<Scalar>> multipole;
    for (int level = 0; level < count; ++level) {
      const py::handle item = levels[static_cast<py::size_t>(level)];
      if (!py::isinstance<py::tuple>(item) || py::len(item) != 2)
        throw py::value_error("each level of expansions must be a (boxes, coefficients) pair");
      const auto boxes = py::cast<py::array_t<std::uint64_t, py::array::c_style |
                                                             py::array::forcecast>>(item[py::int_(0)]);
      const auto rows = py::cast<py::array_t<Scalar, py::array::c_style | py::array::forcecast>>(
          item[py::int_(1)]);
      if (boxes.ndim() != 1 || rows.ndim() != 2 || rows.shape(0) != boxes.shape(0))
        throw py::value_error("each level of expansions must be boxes of shape (n,) and "
                              "coefficients of shape (n, q)");
      const std::uint64_t cells = grid_cells<dim>(std::uint64_t{1} << level);
      const std::size_t q = static_cast<std::size_t>(rows.shape(1));
      CoefficientTable<Scalar> table(level >= 2 ? cells : 0);
      const std::uint64_t* box = boxes.data();
      const Scalar* data = rows.data();
      for (py::ssize_t r = 0; r < boxes.shape(0); ++r) {
        if (box[r] >= table.size() || (r > 0 && box[r] <= box[r - 1]))
          throw py::value_error("the boxes of level " + std::to_string(level) +
                                " must be ascending and below " + std::to_string(table.size()));
        table[box[r]].assign(data + r * q, data + (r + 1) * q);
      }
      multipole.push_back(std::move(table));
    }
    return multipole;
  }

  // The sums of the targets listed (ascending indices) from expansions made
  // by upward() with the same weights.
  py::object evaluate_targets(const py::list& levels, const InputArray<Scalar>& weights,
                              const py::array_t<std::int64_t, py::array::forcecast>& indices,
                              bool near_sources_only) {
    check_ndim(weights, "weights", 1);
    const std::vector<CoefficientTable<Scalar>> multipole = from_levels(levels);
    if (indices.ndim() != 1) throw py::value_error("target indices must be one-dimensional");
    std::vector<std::size_t> targets(static_cast<std::size_t>(indices.shape(0)));
    for (std::size_t r = 0; r < targets.size(); ++r) {
      const std::int64_t index = indices.at(static_cast<py::ssize_t>(r));
      if (index < 0) throw py::value_error("target indices must not be negative");
      targets[r] = static_cast<std::size_t>(index);
    }
    const InputWeights<Scalar> w(weights);
    SolvingFlag solving(solving_, class_name());
    std::vector<Scalar> out;
    std::vector<std::size_t> unfinished;
    run_monitored(plan_->engine().uses_compiled_kernel(), progress_, [&] {
      plan_->evaluate_targets(multipole, w.view(), targets, out,
                              near_sources_only ? &unfinished : nullptr);
    });
    py::array_t<Scalar> result(static_cast<py::ssize_t>(out.size()));
    std::copy(out.begin(), out.end(), result.mutable_data());
    if (!near_sources_only) return std::move(result);
    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(unfinished.size()));
    std::copy(unfinished.begin(), unfinished.end(), rows.mutable_data());
    return py::make_tuple(result, rows);
  }

  // grad as given to solve: a NumPy array of the class's dtype (TypeError
  // otherwise), shape (N, dim), or (N, k, dim) for k weight columns, and
  // writable (ValueError otherwise).
  static py::array gradient_array(const py::object& grad_object, std::size_t N,
                                  const std::size_t* k) {
    const char* dtype = sizeof(Scalar) == 8 ? "float64" : "float32";
    if (!py::isinstance<py::array>(grad_object))
      throw py::type_error(std::string("grad must be a writable NumPy array of dtype ") + dtype +
                           ", got an object of type " +
                           std::string(py::str(py::type::of(grad_object).attr("__name__"))));
    py::array grad = py::reinterpret_borrow<py::array>(grad_object);
    if (!py::isinstance<py::array_t<Scalar>>(grad))
      throw py::type_error(std::string("grad must be a writable NumPy array of dtype ") + dtype +
                           " (the class's), got dtype " + std::string(py::str(grad.dtype())));
    const std::string wanted =
        "(" + std::to_string(N) + ", " + (k ? std::to_string(*k) + ", " : "") +
        std::to_string(dim) + ")";
    bool shaped = grad.ndim() == (k ? 3 : 2) && static_cast<std::size_t>(grad.shape(0)) == N &&
                  grad.shape(grad.ndim() - 1) == dim;
    if (shaped && k) shaped = static_cast<std::size_t>(grad.shape(1)) == *k;
    if (!shaped) {
      std::string got = "(";
      for (py::ssize_t a = 0; a < grad.ndim(); ++a)
        got += (a ? ", " : "") + std::to_string(grad.shape(a));
      got += grad.ndim() == 1 ? ",)" : ")";
      throw py::value_error("grad must have shape " + wanted + " for these weights, got " + got);
    }
    if (!grad.writeable()) throw py::value_error("grad is read-only: it must be writable");
    return grad;
  }

  // The gradient (row-major, as the engine gives it) into grad, through its
  // strides.
  static void write_gradient(py::array& grad, const std::vector<Scalar>& values) {
    if (usable_in_place(grad)) {
      std::copy(values.begin(), values.end(), static_cast<Scalar*>(grad.mutable_data()));
      return;
    }
    const py::capsule owner(values.data(), [](void*) {});
    const py::array_t<Scalar> view(std::vector<py::ssize_t>(grad.shape(), grad.shape() + grad.ndim()),
                                   values.data(), owner);
    grad[py::ellipsis()] = view;
  }

  const PlanType& plan() const { return *plan_; }
  PlanType& plan() { return *plan_; }

  // The Python object the plan's kernel holds, if any (garbage collector).
  PyObject* held_python_object() const {
    if (!plan_) return nullptr;
    if (const auto* user = plan_->engine().user_kernel()) return user_kernels::held_object(*user);
    const auto* kernel = plan_->engine().fn.template target<PythonKernel<Scalar, dim>>();
    return kernel ? kernel->callable.ptr() : nullptr;
  }
  void clear_kernel() {
    const py::object progress = progress_.release();
    if (!plan_) return;
    auto kernel = std::move(plan_->engine().fn);
    plan_->engine().fn = nullptr;
  }

  ProgressOption& progress() { return progress_; }
  const ProgressOption& progress() const { return progress_; }
  bool keeps_tables() const { return keep_tables_; }
  bool gradient_within_tolerance() const { return gradient_within_tolerance_; }
  // A plan loaded from a pickle keeps the chosen settings but not the
  // tolerance: the state says whether its gradient was held to it.
  void set_gradient_within_tolerance(bool held) { gradient_within_tolerance_ = held; }

 private:
  // A RuntimeWarning (an exception when warnings are errors).
  static void warn_gradient_beyond_tolerance() {
    const std::string message =
        "this plan's \"fmm\" settings were chosen to hold the sums to the engine's "
        "tolerance; its gradient is about " + std::to_string(static_cast<int>(kGradientLoss)) +
        " times less accurate. Build the plan with plan(target, source, gradient=True) to hold "
        "the gradient to the tolerance";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
  }

  bool keep_tables_;
  bool gradient_within_tolerance_ = true;
  std::unique_ptr<PlanType> plan_;
  bool solving_ = false;
  ProgressOption progress_;
};

template <class Binding>
void enable_plan_garbage_collection(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    Py_VISIT(Py_TYPE(self));
    if (!py::detail::is_holder_constructed(self)) return 0;
    const Binding& plan = py::cast<const Binding&>(py::handle(self));
    Py_VISIT(plan.held_python_object());
    Py_VISIT(plan.progress().held());
    return 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    if (py::detail::is_holder_constructed(self)) py::cast<Binding&>(py::handle(self)).clear_kernel();
    return 0;
  };
}

}  // namespace
}  // namespace vorn
