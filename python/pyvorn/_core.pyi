"""
The compiled classes of pyvorn: vornd1, vornf1, vornd2, vornf2, vornd3, vornf3 (import them from pyvorn).
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['vornd1', 'vornd2', 'vornd3', 'vornf1', 'vornf2', 'vornf3']
class vornd1:
    """
    Kernel sums in dimension 1, float64 arithmetic: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
    
    A new object solves with "exact", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, the kernel 1/|x - y| ("laplace") and exclude_self False. Settings stay until set again; read them back through the read-only properties of the same names (solver_type, poly_ord, Depth, nrn_N, trans_sym_flag, kernel, exclude_self).
    
    Every argument is positional only (keyword arguments raise TypeError), except the parameters of set_kernel.
    
    Example:
        e = pyvorn.vornd1()
        e.set_solver_type("fmm"); e.set_poly_ord(4); e.set_trans_sym_flag(1)
        e.solve(target, source_weight, source, ans)   # ans is filled in place
    """
    class Plan:
        """
        A solve's set-up kept for many weight vectors: made by the engine's plan(target, source), evaluated by solve(weights, ans). It holds copies of the points, the settings and kernel of its engine when it was built (later setters on the engine do not reach it) and, for "tree" and "fmm", where the sources lie and the kernel tables that do not depend on the weights. Each evaluation gives the bits of the engine's solve with the same settings. Plans can be pickled.
        """
        def __call__(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /, *, gradient: bool = False) -> typing.Any:
            """
            plan(weights, *, gradient=False): the sums as a new array; with gradient=True the pair (sums, gradients), gradients of shape (N, dim) (or (N, k, dim)).
            """
        def __getstate__(self) -> tuple:
            ...
        def __setstate__(self, arg0: tuple) -> None:
            ...
        def evaluate_targets(self, expansions: list, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], /, *, near_sources_only: bool = False) -> typing.Any:
            """
            evaluate_targets(expansions, weights, indices, *, near_sources_only=False): the sums of the targets at these ascending indices, from upward(weights) (or m2m): the bits of a full solve for them. Only the boxes those targets read are worked on. near_sources_only=True: the plan may hold only the sources of the boxes the targets' near field reads (see the class's near_boxes); returns (sums, rows), rows listing the positions whose far field was not finite: those must be summed directly over all sources by the caller (the class's _add_exact).
            """
        def m2m(self, boxes: typing.Any, coefficients: typing.Any, /, *, level: typing.Any = None) -> list:
            """
            m2m(boxes, coefficients, *, level=None): every level of multipole expansions (as upward) from the finest-level rows of all boxes holding sources: the (boxes, coefficients) of p2m of every part, either concatenated in ascending box order or as two lists with one array per part (no box in two parts). level: the rows are of that level (2 .. Depth) instead, and the finer levels come back without boxes. A parent's expansion depends only on its children's: parts of the sources cut along boxes of level L can each take level L from m2m of their own p2m rows, and m2m(..., level=L) of those gives the bits of upward over all.
            """
        def p2m(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple:
            """
            p2m(weights) -> (boxes, coefficients): the finest-level multipole expansions of the boxes holding this plan's sources ("fmm" plans; ascending boxes, one row each). Plans over parts of the sources cut along finest boxes, with one bounding cube and Depth, give rows that m2m gathers into the bits of upward over all.
            """
        def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
            """
            set_nthreads(n): threads of this plan's evaluations (0: OpenMP's choice).
            """
        def set_progress(self, value: typing.Any, /) -> None:
            """
            set_progress(value): progress of this plan's evaluations, as the engine's set_progress (a new plan takes its engine's setting; a pickled plan does not keep it).
            """
        def solve(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /, *, grad: typing.Any = None) -> None:
            """
            solve(weights, ans, *, grad=None): ans = the sums for these weights. weights has shape (M,) or (M, k) (k sums at once, each column the bits of its own solve); ans, a writable floating array of shape (N,) or (N, k), is written only when the evaluation succeeds. grad, a writable array of the class's dtype of shape (N, dim) (or (N, k, dim)), receives the gradient with respect to the target, grad[i] = sum_j grad_x K(x_i, y_j) w_j, while ans keeps the bits it has without it: plans of a catalogue kernel (set_kernel), every solver ("exact_matvec" gives "exact"'s gradient). ValueError for shapes that do not match or a kernel or solver without a gradient; TypeError for a grad of another type or dtype; RuntimeError while another thread evaluates this plan.
            """
        def target_boxes(self) -> numpy.typing.NDArray[numpy.uint64]:
            """
            target_boxes(): the finest box (linear index) holding each target ("fmm" plans).
            """
        def upward(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list:
            """
            upward(weights): the multipole expansions of every level for these weights ("fmm" plans), a list with one (boxes, coefficients) pair per level: the boxes holding sources (uint64, ascending) and their coefficients, one row each. With evaluate_targets, a plan can be evaluated in parts, for example by several processes; each part needs only the boxes far_boxes names for its targets.
            """
        @property
        def Depth(self) -> int:
            ...
        @property
        def Depth_used(self) -> int:
            ...
        @property
        def exclude_self(self) -> bool:
            ...
        @property
        def for_gradient(self) -> bool:
            """
            The plan's gradient setting (True: an "fmm" plan with a tolerance took settings that hold its gradient to the tolerance).
            """
        @property
        def keeps_tables(self) -> bool:
            """
            The plan's keep_tables setting (False: no kernel tables kept).
            """
        @property
        def kept_table_bytes(self) -> int:
            """
            Bytes of kernel tables the plan keeps (M2L offset tables; near-field values of a user kernel while they fit in a quarter of the memory the process can get).
            """
        @property
        def m2l_compression(self) -> typing.Any:
            """
            The eps the plan's M2L tables were compressed to (the engine's set_m2l_compression, or the tolerance model's choice), or None (full).
            """
        @property
        def m2l_ranks(self) -> list[int]:
            """
            The rank of each level's kept M2L table (index = level; 0: full or none).
            """
        @property
        def n_sources(self) -> int:
            ...
        @property
        def n_targets(self) -> int:
            ...
        @property
        def near_regions(self) -> int:
            """
            The near regions of an "fmm" plan (near_regions_used of the classes; with a tolerance or set_near_regions(True)): boxes whose near field has a solve of its own, not counting regions inside them.
            """
        @property
        def nrn_N(self) -> int:
            ...
        @property
        def nrn_N_used(self) -> int:
            ...
        @property
        def nthreads(self) -> int:
            ...
        @property
        def poly_ord(self) -> int:
            ...
        @property
        def progress(self) -> typing.Any:
            """
            The set_progress setting: False, True or the callable.
            """
        @property
        def solver_type(self) -> str:
            ...
        @property
        def timings(self) -> dict[str, float]:
            """
            Milliseconds per stage of the last solve (of the build before any).
            """
        @property
        def trans_sym_flag(self) -> int:
            ...
    @staticmethod
    def _cheapest_depth(poly_ord: typing.SupportsInt | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _cheapest_depth_for(poly_ord: typing.SupportsInt | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], m2l_compression: typing.SupportsFloat | typing.SupportsIndex | None = None, kernel: str | None = None, *, gradient: bool = False, near_regions: bool = True) -> int:
        ...
    @staticmethod
    def _cheapest_settings(poly_ord: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, typing.Any]:
        """
        _cheapest_settings(poly_ord, tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the model's cheapest (Depth, m2l_compression or None) at this poly_ord for tol; kernel as for _fmm_settings (None: full tables, the Depth of _cheapest_depth); errors and gradient as for _fmm_settings.
        """
    @staticmethod
    def _cube_around(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[list, float]:
        ...
    @staticmethod
    def _depth_rule(n_targets: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _fmm_error_table() -> list[float]:
        """
        _fmm_error_table(): the model's errors at poly_ord 1, 2, ... for user kernels.
        """
    @staticmethod
    def _fmm_settings(tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _fmm_settings(tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the tolerance model's (poly_ord, Depth, m2l_compression or None); kernel: a catalogue name whose tables the model may compress and whose near-field pair costs it counts (None: full tables, 1/r's costs); errors: the table to read (_model_errors; None: _fmm_error_table); gradient: near-field pairs cost what they do with their gradient (as for a plan built with gradient=True; tol is not divided).
        """
    @staticmethod
    def _paired_m2l_compression(poly_ord: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        _paired_m2l_compression(poly_ord): the eps the tolerance model pairs with poly_ord, or None.
        """
    def __init__(self) -> None:
        """
        A new object with the default settings (see the class docstring).
        """
    def __repr__(self) -> str:
        ...
    def _add_exact(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def _boxes_per_side(self) -> int:
        ...
    def _error_grows_with_depth(self) -> bool:
        """
        _error_grows_with_depth(): whether the model's error grows with the Depth for this engine's kernel (1-D, kernels like 1/r), so that _settings_on_points chooses.
        """
    def _m2l_factorisation(self, eps: typing.SupportsFloat | typing.SupportsIndex, symmetric: bool = True, level: typing.SupportsInt | typing.SupportsIndex = 2) -> dict:
        """
        _m2l_factorisation(eps, symmetric=True, level=2): builds and compresses the offset table of this engine's poly_ord and kernel at `level` of the unit cube and returns the CPU seconds of its steps (dict: table = every slot's kernel values, gram, eigen, small; total = what a solve pays for the table, with the symmetries only the representatives' kernel values) with the rank and the number of slots whose products were formed; symmetric=False forms every slot's own products. For the benchmarks.
        """
    def _memory_estimate(self, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, weighted: bool = True) -> typing.Any:
        ...
    def _model_errors(self, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list[float]:
        """
        _model_errors(targets, sources): the model's errors at poly_ord 1, 2, ... for this engine's kernel on these points (a catalogue kernel's own table, read at its length over the bounding cube's edge; _fmm_error_table for a user kernel).
        """
    def _model_errors_for_edge(self, edge: typing.SupportsFloat | typing.SupportsIndex) -> list[float]:
        """
        _model_errors_for_edge(edge): _model_errors for points whose bounding cube has this edge (not finite: the worst rows).
        """
    def _settings_on_points(self, tol: typing.SupportsFloat | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _settings_on_points(tol, targets, sources, *, gradient=False): the (poly_ord, Depth, m2l_compression or None) a solve with this tolerance takes on these points where the model's error grows with the Depth (1-D, kernels like 1/r), chosen together on the occupied boxes; gradient: held to tol / the gradient loss, as a gradient plan.
        """
    def check_blas(self) -> bool:
        """
        Always False: no BLAS is used.
        """
    def far_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> list:
        """
        far_boxes(boxes) -> list of uint64 arrays, one per level: the boxes (ascending) whose multipole expansions the far field of these finest boxes reads in "fmm" (their interaction lists and those of their ancestors), on the grid of finest_boxes. With an "fmm" plan's upward(weights), those boxes of each level are all that evaluate_targets needs for targets in these boxes.
        """
    def finest_boxes(self, points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        finest_boxes(points) -> uint64 array: the linear index (last axis fastest) of the finest box of each point, shape (n, dim), on the grid that "tree" and "fmm" use with the given bounding cube and Depth (all 0 when that grid has a single box). Raises ValueError without set_bounding_cube and a Depth >= 1, or for a point outside the cube.
        """
    def near_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        near_boxes(boxes) -> uint64 array: the finest boxes (ascending) whose sources the near field of these finest boxes reads, on the grid of finest_boxes.
        """
    def plan(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /, *, keep_tables: bool = True, gradient: bool = False) -> vornd1.Plan:
        """
        plan(target, source, *, keep_tables=True, gradient=False): the set-up of a solve over these points with the current settings and kernel, kept for many weight vectors (see the plan class). keep_tables=False keeps no kernel tables (M2L offset tables, near-field values): each evaluation makes them as a solve does, with the same bits. That saves their memory where a plan is evaluated once or its points are split among processes. gradient=True: with a tolerance (set_tolerance), "fmm" takes settings that hold the gradient (solve's grad) to it, chosen for tol / 30 (_core._GRADIENT_LOSS) since a gradient is about that much less accurate than the sums (ValueError where the model does not reach that far); without it the settings hold the sums, and asking such a plan for a gradient gives a RuntimeWarning. No effect on other solvers or without a tolerance.
        """
    def set_Depth(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_Depth(value: int): box levels of "tree" and "fmm"; 0 or less (default -1): trunc(ln N / dim) + 1, chosen at the next solve and kept. Depth > 31 makes a solve raise ValueError.
        """
    def set_bounding_cube(self, origin: typing.Any, length: typing.Any = None, /) -> None:
        """
        set_bounding_cube(origin, length): "nrnmm", "tree" and "fmm" cut this cube (lowest corner origin, a sequence of dim numbers, and edge length, converted to the class's dtype) into boxes instead of the cube around the points. Solves over parts of one problem (targets split between processes) then share one box grid and give each target the bits of the whole solve with the same cube and Depth. A solve with a point outside the cube raises ValueError. set_bounding_cube(None) returns to the cube computed from the points (the default). Raises ValueError for an origin of the wrong length, a non-finite origin or an edge that is not finite and positive.
        """
    def set_exclude_self(self, value: bool, /) -> None:
        """
        set_exclude_self(value: bool): True leaves out pairs with x == y (every coordinate equal) from every sum, for any kernel and solver; default False.
        """
    def set_fn1(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn1(f): the kernel becomes K(x, y) = f(x - y), where f receives one list of 1 floats (the difference formed in float64) and returns a number. None empties the kernel (a later solve raises RuntimeError). f is called once per evaluation with the GIL held. Raises TypeError if f is neither callable nor None.
        """
    def set_fn1_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn1_batch(f): K(x, y) = f(x - y) evaluated for many pairs per call: f receives a (k, dim) array of differences and returns k values.
        """
    def set_fn1_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn1_compiled(f): K(x, y) = f(x - y) for a numba cfunc or ctypes function pointer of signature double f(double d0, ...) or void f(const double* d, int64 k, double* out); runs without the GIL.
        """
    def set_fn2(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn2(f): the kernel becomes K(x, y) = f(x, y), where f receives the target point, then the source point, each a list of 1 floats, and returns a number. None empties the kernel. Keep trans_sym_flag 0 unless f depends on x - y only. Raises TypeError if f is neither callable nor None.
        """
    def set_fn2_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn2_batch(f): K(x, y) = f(x, y) evaluated for many pairs per call: f receives two (k, dim) arrays (targets, sources) and returns k values.
        """
    def set_fn2_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn2_compiled(f): K(x, y) = f(x, y) for a numba cfunc or ctypes function pointer of signature double f(double x0, ..., double y0, ...) or void f(const double* x, const double* y, int64 k, double* out).
        """
    def set_kernel(self, name: str, **kwargs) -> None:
        """
        set_kernel(name, **parameters): a kernel compiled into the engine, e.g. set_kernel("gaussian", scale=0.1). Names: laplace (1/r, the default), log, gaussian, exponential, matern32, matern52, cauchy (parameter scale), multiquadric, inverse_multiquadric (parameter c), yukawa (parameter kappa), thin_plate. It replaces a kernel installed with set_fn1/set_fn2 (and they replace it); set_kernel("laplace") restores the default 1/r. Raises ValueError for an unknown name, a parameter the kernel does not take or a value that is not finite and positive, TypeError for a value that is not a real number; the kernel is then left as it was.
        """
    def set_m2l_compression(self, eps: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_m2l_compression(eps): "fmm" with trans_sym_flag 1 and a catalogue kernel (set_kernel) replaces each level's multipole-to-local matrices K_s by U C_s U^T, U the leading singular vectors of all of them (singular values down to eps times the largest), C_s small: each translation costs rank^2 instead of ((p + 1)^dim)^2, for a factorisation per plan or solve (one for all levels of 1/r). The sums then differ from the uncompressed ones by a small multiple of eps times sum_j |K w_j|; they still have the same bits for any thread count, and plans keep the compressed tables. It pays at high poly_ord (6 and more in 3-D) and with plans evaluated again. A kernel other than laplace is factorised level by level, and a level is compressed only where the rest of its factorisation and the compressed pass cost less than the full pass over its box pairs; a level left full keeps one offset's matrix per symmetry class (plan.m2l_ranks is 0 there). With compression, M2M and L2L apply their transfer weights one axis at a time (far fewer multiply-adds at high poly_ord; the sums move by rounding only). Below 1e-11 (the factorisation's accuracy) and for user kernels the tables stay full; other solvers and trans_sym_flag 0 ignore it. set_m2l_compression(None) or 0 switches it off (the default); with set_tolerance the model then chooses. An eps set here is used with a tolerance as well (the model then chooses poly_ord and Depth only). Raises ValueError unless 0 <= eps < 1.
        """
    def set_near_regions(self, value: bool | None, /) -> None:
        """
        set_near_regions(value): whether "fmm" looks for near regions (see near_regions_used): None (the default) with a tolerance only, True with any settings (poly_ord, Depth and compression as given; each region's Depth from the tolerance model), False never. Python callables never take them.
        """
    def set_nrn_N(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nrn_N(value: int): boxes per side of the "nrnmm" grid; 0 or less (default -1): chosen from the number of sources at the next solve and kept. TypeError for a float or a value outside 32-bit int.
        """
    def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nthreads(n): threads every solve (and plan built) by this object may use; 0 (the default) leaves it to OMP_NUM_THREADS. Results do not depend on it.
        """
    def set_poly_ord(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_poly_ord(value: int): Chebyshev order p of "nrnmm", "tree" and "fmm", (p + 1)^dim nodes per box; default 1. Higher is more accurate and slower. A negative value makes those solvers raise ValueError.
        """
    def set_progress(self, value: typing.Any, /) -> None:
        """
        set_progress(value): how this object's solves (and the plans it builds) report progress. False or None (the default): not at all. A callable f(phase, done, total) is called with the GIL held, on the thread that solves, when a phase begins and ends and at most every 20 ms in between: phase is a name ("P2M", "M2L", "P2P", ...), done counts the phase's items so far (boxes or targets), total is the phase's count, or 0 for a phase that does not count items. An exception raised by f stops the solve and reaches the caller; ans is then unchanged. True: a tqdm bar per phase, closed when the solve ends (without tqdm installed, a warning once and no bars). Results do not depend on it. TypeError for any other value.
        """
    def set_solver_type(self, solver: str, /) -> None:
        """
        set_solver_type(solver: str): "exact" (default), "exact_matvec", "nrnmm", "tree" or "fmm". Any text is accepted here; an unknown keyword ends the process when solve runs.
        """
    def set_tolerance(self, tol: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_tolerance(tol): "fmm" picks poly_ord and Depth from the tolerance model at every solve: the cheapest settings whose measured error (max |ans - exact| / max |exact| on uniform data, times a safety factor of 4) is within tol. A catalogue kernel has its own measured errors, read at the ratio of its length (scale or c; 1 / kappa for yukawa) to the edge of the points' bounding cube: the sharper the kernel on the boxes, the larger its error at a poly_ord. User kernels use one table for all (_fmm_error_table). With a catalogue kernel it also decides whether to compress the M2L tables (set_m2l_compression) and to which eps: one paired with the poly_ord so that the compression's error stays below the interpolation error, where the model (the factorisation included: once for laplace, at every level for other kernels) finds it cheaper; an eps given with set_m2l_compression is used instead. poly_ord and Depth keep their values for when it is switched off with set_tolerance(None) or 0; poly_ord_used, Depth_used and m2l_compression_used tell what the last solve used. The other solvers ignore it. Raises ValueError for a negative or non-finite tol, or one below what the model reaches in this class with any kernel (1/r in 3-D float64 reaches about 2e-13, with poly_ord up to 14; user kernels follow _fmm_error_table); a solve raises ValueError for one its kernel cannot reach on its points (use "exact").
        """
    def set_trans_sym_flag(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_trans_sym_flag(value: int): 1 lets "fmm" compute its multipole-to-local matrices once per level and offset, valid when K depends on x - y only (every compiled kernel, set_fn1); any other value (default 0): per box pair.
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /) -> None:
        """
        Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
        
        target: (N, 1) array; source_weight: (M,) array; source: (M, 1) array; all converted to float64 if needed (any layout, lists accepted); C-contiguous float64 arrays are read in place, so do not modify them from another thread during the solve.
        ans: (N,) writable NumPy floating-point array, overwritten with the result (written through its strides, converted to its dtype). Returns None.
        
        Raises RuntimeError for wrong shapes (first failure reported: "target shape must be 2 but 1", ...), for an empty kernel (set_fn1(None)) and when this object is already solving; TypeError for a wrong number or kind of arguments and an ans that is not a NumPy floating-point array; ValueError for a read-only ans and, in "nrnmm", "tree" and "fmm", for non-finite points or weights or a negative poly_ord; MemoryError, before allocating, when the solve needs more memory than the process can get; KeyboardInterrupt on Ctrl-C. ans is unchanged when anything is raised. An exception raised by a Python kernel or by the progress callable (set_progress) reaches the caller unchanged.
        
        Ends the process (exit status 1, one line on stderr; cannot be caught) when the solver keyword is not one of "exact", "exact_matvec", "nrnmm", "tree", "fmm".
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /) -> None:
        """
        Unweighted sum: ans[i] = sum_j K(target[i], source[j]). Arrays, result and errors as in the weighted form.
        """
    @property
    def Depth(self) -> int:
        """
        The Depth setting (default -1: chosen by the next "tree"/"fmm" solve, which stores its choice here).
        """
    @property
    def Depth_used(self) -> int:
        """
        Levels the last "tree" or "fmm" solve used (0 before any): Depth, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def bounding_cube(self) -> typing.Any:
        """
        (origin, length) as given to set_bounding_cube, or None (the default: the cube around the points of each solve).
        """
    @property
    def exclude_self(self) -> bool:
        """
        True after set_exclude_self(True): pairs with x == y (every coordinate) are left out of every sum, for any kernel and solver.
        """
    @property
    def far_pairs_used(self) -> int:
        """
        The far pairs of the last "fmm" solve summed directly (0 before any, and without a tolerance): pairs of well-separated finest boxes holding so few points that the tolerance model found their direct sum cheaper than the M2L product that would carry it (near regions' grids counted too).
        """
    @property
    def kernel(self) -> str | None:
        """
        The kernel's name: "laplace" (the default), another set_kernel name, "python" after set_fn1/set_fn2, "compiled" after set_fn1_compiled/set_fn2_compiled, "python_batch" after set_fn1_batch/set_fn2_batch, None after set_fn1(None).
        """
    @property
    def m2l_compression(self) -> typing.Any:
        """
        The set_m2l_compression setting, or None (the default: off).
        """
    @property
    def m2l_compression_used(self) -> typing.Any:
        """
        The eps the M2L tables of the last "fmm" solve were compressed to (set_m2l_compression, or the tolerance model's choice), or None when compression did not apply (off, another solver, trans_sym_flag 0, a user kernel, eps below the floor) or before any solve. Where no rank below the node count reaches eps a level's table stays full (a plan's m2l_ranks tells).
        """
    @property
    def near_regions(self) -> typing.Any:
        """
        The set_near_regions setting, or None (the default: with a tolerance only).
        """
    @property
    def near_regions_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without a tolerance unless set_near_regions(True)): finest boxes of clustered points (a blob much smaller than the boxes) whose targets took the sources of the heavily loaded boxes around them from an "fmm" solve of their own, on a grid fitted to those points, where the tolerance model found that cheaper than their direct sum (regions inside regions counted too).
        """
    @property
    def near_regions_with_far_field_used(self) -> int:
        """
        Of near_regions_with_surroundings_used, the regions whose cube lies inside their targets' box and that took their targets' far field as well: the box's local expansion at the nodes of their cube, carried down their own grid, in place of the outer grid's L2P for those targets.
        """
    @property
    def near_regions_with_surroundings_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without near regions) whose targets, all in one finest box, took the sources around the cluster (the box's lightly loaded neighbours and the points outside the cluster's core) through the region's local expansions where those lie apart, and directly only near them, instead of their whole direct sum.
        """
    @property
    def nrn_N(self) -> int:
        """
        The nrn_N setting (default -1: chosen by the next "nrnmm" solve, which stores its choice here).
        """
    @property
    def nrn_N_used(self) -> int:
        """
        Boxes per side the last "nrnmm" solve used (0 before any): nrn_N, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def nthreads(self) -> int:
        """
        The set_nthreads setting (default 0: OpenMP's choice).
        """
    @property
    def poly_ord(self) -> int:
        """
        The Chebyshev order set by set_poly_ord (default 1).
        """
    @property
    def poly_ord_used(self) -> int:
        """
        The poly_ord of the last "tree" or "fmm" solve (0 before any): poly_ord, or the tolerance model's choice.
        """
    @property
    def progress(self) -> typing.Any:
        """
        The set_progress setting: False (the default), True or the callable.
        """
    @property
    def solver_type(self) -> str:
        """
        The solver keyword set by set_solver_type (default "exact").
        """
    @property
    def targets_beside_regions_used(self) -> int:
        """
        The targets of the last "fmm" solve (0 before any, and without near regions) that lie beside a near region, outside its cluster's core (the targets of a box beside a blob, a blob's own outermost points), and took the region's sources from its multipoles, walking its grid, instead of summing them directly.
        """
    @property
    def timings(self) -> dict[str, float]:
        """
        The engine's timing table as a new dict: stage name -> whole milliseconds, summed over the solves of this object (for example "total time(fmm)" for the last weighted solve). Empty before the first solve.
        """
    @property
    def tolerance(self) -> typing.Any:
        """
        The set_tolerance setting, or None (the default: off).
        """
    @property
    def trans_sym_flag(self) -> int:
        """
        The trans_sym_flag setting (default 0).
        """
class vornf1:
    """
    Kernel sums in dimension 1, float32 arithmetic: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
    
    A new object solves with "exact", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, the kernel 1/|x - y| ("laplace") and exclude_self False. Settings stay until set again; read them back through the read-only properties of the same names (solver_type, poly_ord, Depth, nrn_N, trans_sym_flag, kernel, exclude_self).
    
    Every argument is positional only (keyword arguments raise TypeError), except the parameters of set_kernel.
    
    Example:
        e = pyvorn.vornf1()
        e.set_solver_type("fmm"); e.set_poly_ord(4); e.set_trans_sym_flag(1)
        e.solve(target, source_weight, source, ans)   # ans is filled in place
    """
    class Plan:
        """
        A solve's set-up kept for many weight vectors: made by the engine's plan(target, source), evaluated by solve(weights, ans). It holds copies of the points, the settings and kernel of its engine when it was built (later setters on the engine do not reach it) and, for "tree" and "fmm", where the sources lie and the kernel tables that do not depend on the weights. Each evaluation gives the bits of the engine's solve with the same settings. Plans can be pickled.
        """
        def __call__(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /, *, gradient: bool = False) -> typing.Any:
            """
            plan(weights, *, gradient=False): the sums as a new array; with gradient=True the pair (sums, gradients), gradients of shape (N, dim) (or (N, k, dim)).
            """
        def __getstate__(self) -> tuple:
            ...
        def __setstate__(self, arg0: tuple) -> None:
            ...
        def evaluate_targets(self, expansions: list, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], /, *, near_sources_only: bool = False) -> typing.Any:
            """
            evaluate_targets(expansions, weights, indices, *, near_sources_only=False): the sums of the targets at these ascending indices, from upward(weights) (or m2m): the bits of a full solve for them. Only the boxes those targets read are worked on. near_sources_only=True: the plan may hold only the sources of the boxes the targets' near field reads (see the class's near_boxes); returns (sums, rows), rows listing the positions whose far field was not finite: those must be summed directly over all sources by the caller (the class's _add_exact).
            """
        def m2m(self, boxes: typing.Any, coefficients: typing.Any, /, *, level: typing.Any = None) -> list:
            """
            m2m(boxes, coefficients, *, level=None): every level of multipole expansions (as upward) from the finest-level rows of all boxes holding sources: the (boxes, coefficients) of p2m of every part, either concatenated in ascending box order or as two lists with one array per part (no box in two parts). level: the rows are of that level (2 .. Depth) instead, and the finer levels come back without boxes. A parent's expansion depends only on its children's: parts of the sources cut along boxes of level L can each take level L from m2m of their own p2m rows, and m2m(..., level=L) of those gives the bits of upward over all.
            """
        def p2m(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> tuple:
            """
            p2m(weights) -> (boxes, coefficients): the finest-level multipole expansions of the boxes holding this plan's sources ("fmm" plans; ascending boxes, one row each). Plans over parts of the sources cut along finest boxes, with one bounding cube and Depth, give rows that m2m gathers into the bits of upward over all.
            """
        def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
            """
            set_nthreads(n): threads of this plan's evaluations (0: OpenMP's choice).
            """
        def set_progress(self, value: typing.Any, /) -> None:
            """
            set_progress(value): progress of this plan's evaluations, as the engine's set_progress (a new plan takes its engine's setting; a pickled plan does not keep it).
            """
        def solve(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /, *, grad: typing.Any = None) -> None:
            """
            solve(weights, ans, *, grad=None): ans = the sums for these weights. weights has shape (M,) or (M, k) (k sums at once, each column the bits of its own solve); ans, a writable floating array of shape (N,) or (N, k), is written only when the evaluation succeeds. grad, a writable array of the class's dtype of shape (N, dim) (or (N, k, dim)), receives the gradient with respect to the target, grad[i] = sum_j grad_x K(x_i, y_j) w_j, while ans keeps the bits it has without it: plans of a catalogue kernel (set_kernel), every solver ("exact_matvec" gives "exact"'s gradient). ValueError for shapes that do not match or a kernel or solver without a gradient; TypeError for a grad of another type or dtype; RuntimeError while another thread evaluates this plan.
            """
        def target_boxes(self) -> numpy.typing.NDArray[numpy.uint64]:
            """
            target_boxes(): the finest box (linear index) holding each target ("fmm" plans).
            """
        def upward(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> list:
            """
            upward(weights): the multipole expansions of every level for these weights ("fmm" plans), a list with one (boxes, coefficients) pair per level: the boxes holding sources (uint64, ascending) and their coefficients, one row each. With evaluate_targets, a plan can be evaluated in parts, for example by several processes; each part needs only the boxes far_boxes names for its targets.
            """
        @property
        def Depth(self) -> int:
            ...
        @property
        def Depth_used(self) -> int:
            ...
        @property
        def exclude_self(self) -> bool:
            ...
        @property
        def for_gradient(self) -> bool:
            """
            The plan's gradient setting (True: an "fmm" plan with a tolerance took settings that hold its gradient to the tolerance).
            """
        @property
        def keeps_tables(self) -> bool:
            """
            The plan's keep_tables setting (False: no kernel tables kept).
            """
        @property
        def kept_table_bytes(self) -> int:
            """
            Bytes of kernel tables the plan keeps (M2L offset tables; near-field values of a user kernel while they fit in a quarter of the memory the process can get).
            """
        @property
        def m2l_compression(self) -> typing.Any:
            """
            The eps the plan's M2L tables were compressed to (the engine's set_m2l_compression, or the tolerance model's choice), or None (full).
            """
        @property
        def m2l_ranks(self) -> list[int]:
            """
            The rank of each level's kept M2L table (index = level; 0: full or none).
            """
        @property
        def n_sources(self) -> int:
            ...
        @property
        def n_targets(self) -> int:
            ...
        @property
        def near_regions(self) -> int:
            """
            The near regions of an "fmm" plan (near_regions_used of the classes; with a tolerance or set_near_regions(True)): boxes whose near field has a solve of its own, not counting regions inside them.
            """
        @property
        def nrn_N(self) -> int:
            ...
        @property
        def nrn_N_used(self) -> int:
            ...
        @property
        def nthreads(self) -> int:
            ...
        @property
        def poly_ord(self) -> int:
            ...
        @property
        def progress(self) -> typing.Any:
            """
            The set_progress setting: False, True or the callable.
            """
        @property
        def solver_type(self) -> str:
            ...
        @property
        def timings(self) -> dict[str, float]:
            """
            Milliseconds per stage of the last solve (of the build before any).
            """
        @property
        def trans_sym_flag(self) -> int:
            ...
    @staticmethod
    def _cheapest_depth(poly_ord: typing.SupportsInt | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _cheapest_depth_for(poly_ord: typing.SupportsInt | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], m2l_compression: typing.SupportsFloat | typing.SupportsIndex | None = None, kernel: str | None = None, *, gradient: bool = False, near_regions: bool = True) -> int:
        ...
    @staticmethod
    def _cheapest_settings(poly_ord: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, typing.Any]:
        """
        _cheapest_settings(poly_ord, tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the model's cheapest (Depth, m2l_compression or None) at this poly_ord for tol; kernel as for _fmm_settings (None: full tables, the Depth of _cheapest_depth); errors and gradient as for _fmm_settings.
        """
    @staticmethod
    def _cube_around(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> tuple[list, float]:
        ...
    @staticmethod
    def _depth_rule(n_targets: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _fmm_error_table() -> list[float]:
        """
        _fmm_error_table(): the model's errors at poly_ord 1, 2, ... for user kernels.
        """
    @staticmethod
    def _fmm_settings(tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _fmm_settings(tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the tolerance model's (poly_ord, Depth, m2l_compression or None); kernel: a catalogue name whose tables the model may compress and whose near-field pair costs it counts (None: full tables, 1/r's costs); errors: the table to read (_model_errors; None: _fmm_error_table); gradient: near-field pairs cost what they do with their gradient (as for a plan built with gradient=True; tol is not divided).
        """
    @staticmethod
    def _paired_m2l_compression(poly_ord: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        _paired_m2l_compression(poly_ord): the eps the tolerance model pairs with poly_ord, or None.
        """
    def __init__(self) -> None:
        """
        A new object with the default settings (see the class docstring).
        """
    def __repr__(self) -> str:
        ...
    def _add_exact(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def _boxes_per_side(self) -> int:
        ...
    def _error_grows_with_depth(self) -> bool:
        """
        _error_grows_with_depth(): whether the model's error grows with the Depth for this engine's kernel (1-D, kernels like 1/r), so that _settings_on_points chooses.
        """
    def _m2l_factorisation(self, eps: typing.SupportsFloat | typing.SupportsIndex, symmetric: bool = True, level: typing.SupportsInt | typing.SupportsIndex = 2) -> dict:
        """
        _m2l_factorisation(eps, symmetric=True, level=2): builds and compresses the offset table of this engine's poly_ord and kernel at `level` of the unit cube and returns the CPU seconds of its steps (dict: table = every slot's kernel values, gram, eigen, small; total = what a solve pays for the table, with the symmetries only the representatives' kernel values) with the rank and the number of slots whose products were formed; symmetric=False forms every slot's own products. For the benchmarks.
        """
    def _memory_estimate(self, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, weighted: bool = True) -> typing.Any:
        ...
    def _model_errors(self, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> list[float]:
        """
        _model_errors(targets, sources): the model's errors at poly_ord 1, 2, ... for this engine's kernel on these points (a catalogue kernel's own table, read at its length over the bounding cube's edge; _fmm_error_table for a user kernel).
        """
    def _model_errors_for_edge(self, edge: typing.SupportsFloat | typing.SupportsIndex) -> list[float]:
        """
        _model_errors_for_edge(edge): _model_errors for points whose bounding cube has this edge (not finite: the worst rows).
        """
    def _settings_on_points(self, tol: typing.SupportsFloat | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _settings_on_points(tol, targets, sources, *, gradient=False): the (poly_ord, Depth, m2l_compression or None) a solve with this tolerance takes on these points where the model's error grows with the Depth (1-D, kernels like 1/r), chosen together on the occupied boxes; gradient: held to tol / the gradient loss, as a gradient plan.
        """
    def check_blas(self) -> bool:
        """
        Always False: no BLAS is used.
        """
    def far_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> list:
        """
        far_boxes(boxes) -> list of uint64 arrays, one per level: the boxes (ascending) whose multipole expansions the far field of these finest boxes reads in "fmm" (their interaction lists and those of their ancestors), on the grid of finest_boxes. With an "fmm" plan's upward(weights), those boxes of each level are all that evaluate_targets needs for targets in these boxes.
        """
    def finest_boxes(self, points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        finest_boxes(points) -> uint64 array: the linear index (last axis fastest) of the finest box of each point, shape (n, dim), on the grid that "tree" and "fmm" use with the given bounding cube and Depth (all 0 when that grid has a single box). Raises ValueError without set_bounding_cube and a Depth >= 1, or for a point outside the cube.
        """
    def near_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        near_boxes(boxes) -> uint64 array: the finest boxes (ascending) whose sources the near field of these finest boxes reads, on the grid of finest_boxes.
        """
    def plan(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /, *, keep_tables: bool = True, gradient: bool = False) -> vornf1.Plan:
        """
        plan(target, source, *, keep_tables=True, gradient=False): the set-up of a solve over these points with the current settings and kernel, kept for many weight vectors (see the plan class). keep_tables=False keeps no kernel tables (M2L offset tables, near-field values): each evaluation makes them as a solve does, with the same bits. That saves their memory where a plan is evaluated once or its points are split among processes. gradient=True: with a tolerance (set_tolerance), "fmm" takes settings that hold the gradient (solve's grad) to it, chosen for tol / 30 (_core._GRADIENT_LOSS) since a gradient is about that much less accurate than the sums (ValueError where the model does not reach that far); without it the settings hold the sums, and asking such a plan for a gradient gives a RuntimeWarning. No effect on other solvers or without a tolerance.
        """
    def set_Depth(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_Depth(value: int): box levels of "tree" and "fmm"; 0 or less (default -1): trunc(ln N / dim) + 1, chosen at the next solve and kept. Depth > 31 makes a solve raise ValueError.
        """
    def set_bounding_cube(self, origin: typing.Any, length: typing.Any = None, /) -> None:
        """
        set_bounding_cube(origin, length): "nrnmm", "tree" and "fmm" cut this cube (lowest corner origin, a sequence of dim numbers, and edge length, converted to the class's dtype) into boxes instead of the cube around the points. Solves over parts of one problem (targets split between processes) then share one box grid and give each target the bits of the whole solve with the same cube and Depth. A solve with a point outside the cube raises ValueError. set_bounding_cube(None) returns to the cube computed from the points (the default). Raises ValueError for an origin of the wrong length, a non-finite origin or an edge that is not finite and positive.
        """
    def set_exclude_self(self, value: bool, /) -> None:
        """
        set_exclude_self(value: bool): True leaves out pairs with x == y (every coordinate equal) from every sum, for any kernel and solver; default False.
        """
    def set_fn1(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn1(f): the kernel becomes K(x, y) = f(x - y), where f receives one list of 1 floats (the difference formed in float32) and returns a number. None empties the kernel (a later solve raises RuntimeError). f is called once per evaluation with the GIL held. Raises TypeError if f is neither callable nor None.
        """
    def set_fn1_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn1_batch(f): K(x, y) = f(x - y) evaluated for many pairs per call: f receives a (k, dim) array of differences and returns k values.
        """
    def set_fn1_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn1_compiled(f): K(x, y) = f(x - y) for a numba cfunc or ctypes function pointer of signature double f(double d0, ...) or void f(const double* d, int64 k, double* out); runs without the GIL.
        """
    def set_fn2(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn2(f): the kernel becomes K(x, y) = f(x, y), where f receives the target point, then the source point, each a list of 1 floats, and returns a number. None empties the kernel. Keep trans_sym_flag 0 unless f depends on x - y only. Raises TypeError if f is neither callable nor None.
        """
    def set_fn2_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn2_batch(f): K(x, y) = f(x, y) evaluated for many pairs per call: f receives two (k, dim) arrays (targets, sources) and returns k values.
        """
    def set_fn2_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn2_compiled(f): K(x, y) = f(x, y) for a numba cfunc or ctypes function pointer of signature double f(double x0, ..., double y0, ...) or void f(const double* x, const double* y, int64 k, double* out).
        """
    def set_kernel(self, name: str, **kwargs) -> None:
        """
        set_kernel(name, **parameters): a kernel compiled into the engine, e.g. set_kernel("gaussian", scale=0.1). Names: laplace (1/r, the default), log, gaussian, exponential, matern32, matern52, cauchy (parameter scale), multiquadric, inverse_multiquadric (parameter c), yukawa (parameter kappa), thin_plate. It replaces a kernel installed with set_fn1/set_fn2 (and they replace it); set_kernel("laplace") restores the default 1/r. Raises ValueError for an unknown name, a parameter the kernel does not take or a value that is not finite and positive, TypeError for a value that is not a real number; the kernel is then left as it was.
        """
    def set_m2l_compression(self, eps: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_m2l_compression(eps): "fmm" with trans_sym_flag 1 and a catalogue kernel (set_kernel) replaces each level's multipole-to-local matrices K_s by U C_s U^T, U the leading singular vectors of all of them (singular values down to eps times the largest), C_s small: each translation costs rank^2 instead of ((p + 1)^dim)^2, for a factorisation per plan or solve (one for all levels of 1/r). The sums then differ from the uncompressed ones by a small multiple of eps times sum_j |K w_j|; they still have the same bits for any thread count, and plans keep the compressed tables. It pays at high poly_ord (6 and more in 3-D) and with plans evaluated again. A kernel other than laplace is factorised level by level, and a level is compressed only where the rest of its factorisation and the compressed pass cost less than the full pass over its box pairs; a level left full keeps one offset's matrix per symmetry class (plan.m2l_ranks is 0 there). With compression, M2M and L2L apply their transfer weights one axis at a time (far fewer multiply-adds at high poly_ord; the sums move by rounding only). Below 1e-11 (the factorisation's accuracy) and for user kernels the tables stay full; other solvers and trans_sym_flag 0 ignore it. set_m2l_compression(None) or 0 switches it off (the default); with set_tolerance the model then chooses. An eps set here is used with a tolerance as well (the model then chooses poly_ord and Depth only). Raises ValueError unless 0 <= eps < 1.
        """
    def set_near_regions(self, value: bool | None, /) -> None:
        """
        set_near_regions(value): whether "fmm" looks for near regions (see near_regions_used): None (the default) with a tolerance only, True with any settings (poly_ord, Depth and compression as given; each region's Depth from the tolerance model), False never. Python callables never take them.
        """
    def set_nrn_N(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nrn_N(value: int): boxes per side of the "nrnmm" grid; 0 or less (default -1): chosen from the number of sources at the next solve and kept. TypeError for a float or a value outside 32-bit int.
        """
    def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nthreads(n): threads every solve (and plan built) by this object may use; 0 (the default) leaves it to OMP_NUM_THREADS. Results do not depend on it.
        """
    def set_poly_ord(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_poly_ord(value: int): Chebyshev order p of "nrnmm", "tree" and "fmm", (p + 1)^dim nodes per box; default 1. Higher is more accurate and slower. A negative value makes those solvers raise ValueError.
        """
    def set_progress(self, value: typing.Any, /) -> None:
        """
        set_progress(value): how this object's solves (and the plans it builds) report progress. False or None (the default): not at all. A callable f(phase, done, total) is called with the GIL held, on the thread that solves, when a phase begins and ends and at most every 20 ms in between: phase is a name ("P2M", "M2L", "P2P", ...), done counts the phase's items so far (boxes or targets), total is the phase's count, or 0 for a phase that does not count items. An exception raised by f stops the solve and reaches the caller; ans is then unchanged. True: a tqdm bar per phase, closed when the solve ends (without tqdm installed, a warning once and no bars). Results do not depend on it. TypeError for any other value.
        """
    def set_solver_type(self, solver: str, /) -> None:
        """
        set_solver_type(solver: str): "exact" (default), "exact_matvec", "nrnmm", "tree" or "fmm". Any text is accepted here; an unknown keyword ends the process when solve runs.
        """
    def set_tolerance(self, tol: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_tolerance(tol): "fmm" picks poly_ord and Depth from the tolerance model at every solve: the cheapest settings whose measured error (max |ans - exact| / max |exact| on uniform data, times a safety factor of 4) is within tol. A catalogue kernel has its own measured errors, read at the ratio of its length (scale or c; 1 / kappa for yukawa) to the edge of the points' bounding cube: the sharper the kernel on the boxes, the larger its error at a poly_ord. User kernels use one table for all (_fmm_error_table). With a catalogue kernel it also decides whether to compress the M2L tables (set_m2l_compression) and to which eps: one paired with the poly_ord so that the compression's error stays below the interpolation error, where the model (the factorisation included: once for laplace, at every level for other kernels) finds it cheaper; an eps given with set_m2l_compression is used instead. poly_ord and Depth keep their values for when it is switched off with set_tolerance(None) or 0; poly_ord_used, Depth_used and m2l_compression_used tell what the last solve used. The other solvers ignore it. Raises ValueError for a negative or non-finite tol, or one below what the model reaches in this class with any kernel (1/r in 3-D float64 reaches about 2e-13, with poly_ord up to 14; user kernels follow _fmm_error_table); a solve raises ValueError for one its kernel cannot reach on its points (use "exact").
        """
    def set_trans_sym_flag(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_trans_sym_flag(value: int): 1 lets "fmm" compute its multipole-to-local matrices once per level and offset, valid when K depends on x - y only (every compiled kernel, set_fn1); any other value (default 0): per box pair.
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /) -> None:
        """
        Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
        
        target: (N, 1) array; source_weight: (M,) array; source: (M, 1) array; all converted to float32 if needed (any layout, lists accepted); C-contiguous float32 arrays are read in place, so do not modify them from another thread during the solve.
        ans: (N,) writable NumPy floating-point array, overwritten with the result (written through its strides, converted to its dtype). Returns None.
        
        Raises RuntimeError for wrong shapes (first failure reported: "target shape must be 2 but 1", ...), for an empty kernel (set_fn1(None)) and when this object is already solving; TypeError for a wrong number or kind of arguments and an ans that is not a NumPy floating-point array; ValueError for a read-only ans and, in "nrnmm", "tree" and "fmm", for non-finite points or weights or a negative poly_ord; MemoryError, before allocating, when the solve needs more memory than the process can get; KeyboardInterrupt on Ctrl-C. ans is unchanged when anything is raised. An exception raised by a Python kernel or by the progress callable (set_progress) reaches the caller unchanged.
        
        Ends the process (exit status 1, one line on stderr; cannot be caught) when the solver keyword is not one of "exact", "exact_matvec", "nrnmm", "tree", "fmm".
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /) -> None:
        """
        Unweighted sum: ans[i] = sum_j K(target[i], source[j]). Arrays, result and errors as in the weighted form.
        """
    @property
    def Depth(self) -> int:
        """
        The Depth setting (default -1: chosen by the next "tree"/"fmm" solve, which stores its choice here).
        """
    @property
    def Depth_used(self) -> int:
        """
        Levels the last "tree" or "fmm" solve used (0 before any): Depth, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def bounding_cube(self) -> typing.Any:
        """
        (origin, length) as given to set_bounding_cube, or None (the default: the cube around the points of each solve).
        """
    @property
    def exclude_self(self) -> bool:
        """
        True after set_exclude_self(True): pairs with x == y (every coordinate) are left out of every sum, for any kernel and solver.
        """
    @property
    def far_pairs_used(self) -> int:
        """
        The far pairs of the last "fmm" solve summed directly (0 before any, and without a tolerance): pairs of well-separated finest boxes holding so few points that the tolerance model found their direct sum cheaper than the M2L product that would carry it (near regions' grids counted too).
        """
    @property
    def kernel(self) -> str | None:
        """
        The kernel's name: "laplace" (the default), another set_kernel name, "python" after set_fn1/set_fn2, "compiled" after set_fn1_compiled/set_fn2_compiled, "python_batch" after set_fn1_batch/set_fn2_batch, None after set_fn1(None).
        """
    @property
    def m2l_compression(self) -> typing.Any:
        """
        The set_m2l_compression setting, or None (the default: off).
        """
    @property
    def m2l_compression_used(self) -> typing.Any:
        """
        The eps the M2L tables of the last "fmm" solve were compressed to (set_m2l_compression, or the tolerance model's choice), or None when compression did not apply (off, another solver, trans_sym_flag 0, a user kernel, eps below the floor) or before any solve. Where no rank below the node count reaches eps a level's table stays full (a plan's m2l_ranks tells).
        """
    @property
    def near_regions(self) -> typing.Any:
        """
        The set_near_regions setting, or None (the default: with a tolerance only).
        """
    @property
    def near_regions_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without a tolerance unless set_near_regions(True)): finest boxes of clustered points (a blob much smaller than the boxes) whose targets took the sources of the heavily loaded boxes around them from an "fmm" solve of their own, on a grid fitted to those points, where the tolerance model found that cheaper than their direct sum (regions inside regions counted too).
        """
    @property
    def near_regions_with_far_field_used(self) -> int:
        """
        Of near_regions_with_surroundings_used, the regions whose cube lies inside their targets' box and that took their targets' far field as well: the box's local expansion at the nodes of their cube, carried down their own grid, in place of the outer grid's L2P for those targets.
        """
    @property
    def near_regions_with_surroundings_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without near regions) whose targets, all in one finest box, took the sources around the cluster (the box's lightly loaded neighbours and the points outside the cluster's core) through the region's local expansions where those lie apart, and directly only near them, instead of their whole direct sum.
        """
    @property
    def nrn_N(self) -> int:
        """
        The nrn_N setting (default -1: chosen by the next "nrnmm" solve, which stores its choice here).
        """
    @property
    def nrn_N_used(self) -> int:
        """
        Boxes per side the last "nrnmm" solve used (0 before any): nrn_N, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def nthreads(self) -> int:
        """
        The set_nthreads setting (default 0: OpenMP's choice).
        """
    @property
    def poly_ord(self) -> int:
        """
        The Chebyshev order set by set_poly_ord (default 1).
        """
    @property
    def poly_ord_used(self) -> int:
        """
        The poly_ord of the last "tree" or "fmm" solve (0 before any): poly_ord, or the tolerance model's choice.
        """
    @property
    def progress(self) -> typing.Any:
        """
        The set_progress setting: False (the default), True or the callable.
        """
    @property
    def solver_type(self) -> str:
        """
        The solver keyword set by set_solver_type (default "exact").
        """
    @property
    def targets_beside_regions_used(self) -> int:
        """
        The targets of the last "fmm" solve (0 before any, and without near regions) that lie beside a near region, outside its cluster's core (the targets of a box beside a blob, a blob's own outermost points), and took the region's sources from its multipoles, walking its grid, instead of summing them directly.
        """
    @property
    def timings(self) -> dict[str, float]:
        """
        The engine's timing table as a new dict: stage name -> whole milliseconds, summed over the solves of this object (for example "total time(fmm)" for the last weighted solve). Empty before the first solve.
        """
    @property
    def tolerance(self) -> typing.Any:
        """
        The set_tolerance setting, or None (the default: off).
        """
    @property
    def trans_sym_flag(self) -> int:
        """
        The trans_sym_flag setting (default 0).
        """
class vornd2:
    """
    Kernel sums in dimension 2, float64 arithmetic: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
    
    A new object solves with "exact", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, the kernel 1/|x - y| ("laplace") and exclude_self False. Settings stay until set again; read them back through the read-only properties of the same names (solver_type, poly_ord, Depth, nrn_N, trans_sym_flag, kernel, exclude_self).
    
    Every argument is positional only (keyword arguments raise TypeError), except the parameters of set_kernel.
    
    Example:
        e = pyvorn.vornd2()
        e.set_solver_type("fmm"); e.set_poly_ord(4); e.set_trans_sym_flag(1)
        e.solve(target, source_weight, source, ans)   # ans is filled in place
    """
    class Plan:
        """
        A solve's set-up kept for many weight vectors: made by the engine's plan(target, source), evaluated by solve(weights, ans). It holds copies of the points, the settings and kernel of its engine when it was built (later setters on the engine do not reach it) and, for "tree" and "fmm", where the sources lie and the kernel tables that do not depend on the weights. Each evaluation gives the bits of the engine's solve with the same settings. Plans can be pickled.
        """
        def __call__(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /, *, gradient: bool = False) -> typing.Any:
            """
            plan(weights, *, gradient=False): the sums as a new array; with gradient=True the pair (sums, gradients), gradients of shape (N, dim) (or (N, k, dim)).
            """
        def __getstate__(self) -> tuple:
            ...
        def __setstate__(self, arg0: tuple) -> None:
            ...
        def evaluate_targets(self, expansions: list, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], /, *, near_sources_only: bool = False) -> typing.Any:
            """
            evaluate_targets(expansions, weights, indices, *, near_sources_only=False): the sums of the targets at these ascending indices, from upward(weights) (or m2m): the bits of a full solve for them. Only the boxes those targets read are worked on. near_sources_only=True: the plan may hold only the sources of the boxes the targets' near field reads (see the class's near_boxes); returns (sums, rows), rows listing the positions whose far field was not finite: those must be summed directly over all sources by the caller (the class's _add_exact).
            """
        def m2m(self, boxes: typing.Any, coefficients: typing.Any, /, *, level: typing.Any = None) -> list:
            """
            m2m(boxes, coefficients, *, level=None): every level of multipole expansions (as upward) from the finest-level rows of all boxes holding sources: the (boxes, coefficients) of p2m of every part, either concatenated in ascending box order or as two lists with one array per part (no box in two parts). level: the rows are of that level (2 .. Depth) instead, and the finer levels come back without boxes. A parent's expansion depends only on its children's: parts of the sources cut along boxes of level L can each take level L from m2m of their own p2m rows, and m2m(..., level=L) of those gives the bits of upward over all.
            """
        def p2m(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple:
            """
            p2m(weights) -> (boxes, coefficients): the finest-level multipole expansions of the boxes holding this plan's sources ("fmm" plans; ascending boxes, one row each). Plans over parts of the sources cut along finest boxes, with one bounding cube and Depth, give rows that m2m gathers into the bits of upward over all.
            """
        def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
            """
            set_nthreads(n): threads of this plan's evaluations (0: OpenMP's choice).
            """
        def set_progress(self, value: typing.Any, /) -> None:
            """
            set_progress(value): progress of this plan's evaluations, as the engine's set_progress (a new plan takes its engine's setting; a pickled plan does not keep it).
            """
        def solve(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /, *, grad: typing.Any = None) -> None:
            """
            solve(weights, ans, *, grad=None): ans = the sums for these weights. weights has shape (M,) or (M, k) (k sums at once, each column the bits of its own solve); ans, a writable floating array of shape (N,) or (N, k), is written only when the evaluation succeeds. grad, a writable array of the class's dtype of shape (N, dim) (or (N, k, dim)), receives the gradient with respect to the target, grad[i] = sum_j grad_x K(x_i, y_j) w_j, while ans keeps the bits it has without it: plans of a catalogue kernel (set_kernel), every solver ("exact_matvec" gives "exact"'s gradient). ValueError for shapes that do not match or a kernel or solver without a gradient; TypeError for a grad of another type or dtype; RuntimeError while another thread evaluates this plan.
            """
        def target_boxes(self) -> numpy.typing.NDArray[numpy.uint64]:
            """
            target_boxes(): the finest box (linear index) holding each target ("fmm" plans).
            """
        def upward(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list:
            """
            upward(weights): the multipole expansions of every level for these weights ("fmm" plans), a list with one (boxes, coefficients) pair per level: the boxes holding sources (uint64, ascending) and their coefficients, one row each. With evaluate_targets, a plan can be evaluated in parts, for example by several processes; each part needs only the boxes far_boxes names for its targets.
            """
        @property
        def Depth(self) -> int:
            ...
        @property
        def Depth_used(self) -> int:
            ...
        @property
        def exclude_self(self) -> bool:
            ...
        @property
        def for_gradient(self) -> bool:
            """
            The plan's gradient setting (True: an "fmm" plan with a tolerance took settings that hold its gradient to the tolerance).
            """
        @property
        def keeps_tables(self) -> bool:
            """
            The plan's keep_tables setting (False: no kernel tables kept).
            """
        @property
        def kept_table_bytes(self) -> int:
            """
            Bytes of kernel tables the plan keeps (M2L offset tables; near-field values of a user kernel while they fit in a quarter of the memory the process can get).
            """
        @property
        def m2l_compression(self) -> typing.Any:
            """
            The eps the plan's M2L tables were compressed to (the engine's set_m2l_compression, or the tolerance model's choice), or None (full).
            """
        @property
        def m2l_ranks(self) -> list[int]:
            """
            The rank of each level's kept M2L table (index = level; 0: full or none).
            """
        @property
        def n_sources(self) -> int:
            ...
        @property
        def n_targets(self) -> int:
            ...
        @property
        def near_regions(self) -> int:
            """
            The near regions of an "fmm" plan (near_regions_used of the classes; with a tolerance or set_near_regions(True)): boxes whose near field has a solve of its own, not counting regions inside them.
            """
        @property
        def nrn_N(self) -> int:
            ...
        @property
        def nrn_N_used(self) -> int:
            ...
        @property
        def nthreads(self) -> int:
            ...
        @property
        def poly_ord(self) -> int:
            ...
        @property
        def progress(self) -> typing.Any:
            """
            The set_progress setting: False, True or the callable.
            """
        @property
        def solver_type(self) -> str:
            ...
        @property
        def timings(self) -> dict[str, float]:
            """
            Milliseconds per stage of the last solve (of the build before any).
            """
        @property
        def trans_sym_flag(self) -> int:
            ...
    @staticmethod
    def _cheapest_depth(poly_ord: typing.SupportsInt | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _cheapest_depth_for(poly_ord: typing.SupportsInt | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], m2l_compression: typing.SupportsFloat | typing.SupportsIndex | None = None, kernel: str | None = None, *, gradient: bool = False, near_regions: bool = True) -> int:
        ...
    @staticmethod
    def _cheapest_settings(poly_ord: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, typing.Any]:
        """
        _cheapest_settings(poly_ord, tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the model's cheapest (Depth, m2l_compression or None) at this poly_ord for tol; kernel as for _fmm_settings (None: full tables, the Depth of _cheapest_depth); errors and gradient as for _fmm_settings.
        """
    @staticmethod
    def _cube_around(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[list, float]:
        ...
    @staticmethod
    def _depth_rule(n_targets: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _fmm_error_table() -> list[float]:
        """
        _fmm_error_table(): the model's errors at poly_ord 1, 2, ... for user kernels.
        """
    @staticmethod
    def _fmm_settings(tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _fmm_settings(tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the tolerance model's (poly_ord, Depth, m2l_compression or None); kernel: a catalogue name whose tables the model may compress and whose near-field pair costs it counts (None: full tables, 1/r's costs); errors: the table to read (_model_errors; None: _fmm_error_table); gradient: near-field pairs cost what they do with their gradient (as for a plan built with gradient=True; tol is not divided).
        """
    @staticmethod
    def _paired_m2l_compression(poly_ord: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        _paired_m2l_compression(poly_ord): the eps the tolerance model pairs with poly_ord, or None.
        """
    def __init__(self) -> None:
        """
        A new object with the default settings (see the class docstring).
        """
    def __repr__(self) -> str:
        ...
    def _add_exact(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def _boxes_per_side(self) -> int:
        ...
    def _error_grows_with_depth(self) -> bool:
        """
        _error_grows_with_depth(): whether the model's error grows with the Depth for this engine's kernel (1-D, kernels like 1/r), so that _settings_on_points chooses.
        """
    def _m2l_factorisation(self, eps: typing.SupportsFloat | typing.SupportsIndex, symmetric: bool = True, level: typing.SupportsInt | typing.SupportsIndex = 2) -> dict:
        """
        _m2l_factorisation(eps, symmetric=True, level=2): builds and compresses the offset table of this engine's poly_ord and kernel at `level` of the unit cube and returns the CPU seconds of its steps (dict: table = every slot's kernel values, gram, eigen, small; total = what a solve pays for the table, with the symmetries only the representatives' kernel values) with the rank and the number of slots whose products were formed; symmetric=False forms every slot's own products. For the benchmarks.
        """
    def _memory_estimate(self, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, weighted: bool = True) -> typing.Any:
        ...
    def _model_errors(self, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list[float]:
        """
        _model_errors(targets, sources): the model's errors at poly_ord 1, 2, ... for this engine's kernel on these points (a catalogue kernel's own table, read at its length over the bounding cube's edge; _fmm_error_table for a user kernel).
        """
    def _model_errors_for_edge(self, edge: typing.SupportsFloat | typing.SupportsIndex) -> list[float]:
        """
        _model_errors_for_edge(edge): _model_errors for points whose bounding cube has this edge (not finite: the worst rows).
        """
    def _settings_on_points(self, tol: typing.SupportsFloat | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _settings_on_points(tol, targets, sources, *, gradient=False): the (poly_ord, Depth, m2l_compression or None) a solve with this tolerance takes on these points where the model's error grows with the Depth (1-D, kernels like 1/r), chosen together on the occupied boxes; gradient: held to tol / the gradient loss, as a gradient plan.
        """
    def check_blas(self) -> bool:
        """
        Always False: no BLAS is used.
        """
    def far_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> list:
        """
        far_boxes(boxes) -> list of uint64 arrays, one per level: the boxes (ascending) whose multipole expansions the far field of these finest boxes reads in "fmm" (their interaction lists and those of their ancestors), on the grid of finest_boxes. With an "fmm" plan's upward(weights), those boxes of each level are all that evaluate_targets needs for targets in these boxes.
        """
    def finest_boxes(self, points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        finest_boxes(points) -> uint64 array: the linear index (last axis fastest) of the finest box of each point, shape (n, dim), on the grid that "tree" and "fmm" use with the given bounding cube and Depth (all 0 when that grid has a single box). Raises ValueError without set_bounding_cube and a Depth >= 1, or for a point outside the cube.
        """
    def near_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        near_boxes(boxes) -> uint64 array: the finest boxes (ascending) whose sources the near field of these finest boxes reads, on the grid of finest_boxes.
        """
    def plan(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /, *, keep_tables: bool = True, gradient: bool = False) -> vornd2.Plan:
        """
        plan(target, source, *, keep_tables=True, gradient=False): the set-up of a solve over these points with the current settings and kernel, kept for many weight vectors (see the plan class). keep_tables=False keeps no kernel tables (M2L offset tables, near-field values): each evaluation makes them as a solve does, with the same bits. That saves their memory where a plan is evaluated once or its points are split among processes. gradient=True: with a tolerance (set_tolerance), "fmm" takes settings that hold the gradient (solve's grad) to it, chosen for tol / 30 (_core._GRADIENT_LOSS) since a gradient is about that much less accurate than the sums (ValueError where the model does not reach that far); without it the settings hold the sums, and asking such a plan for a gradient gives a RuntimeWarning. No effect on other solvers or without a tolerance.
        """
    def set_Depth(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_Depth(value: int): box levels of "tree" and "fmm"; 0 or less (default -1): trunc(ln N / dim) + 1, chosen at the next solve and kept. Depth > 31 makes a solve raise ValueError.
        """
    def set_bounding_cube(self, origin: typing.Any, length: typing.Any = None, /) -> None:
        """
        set_bounding_cube(origin, length): "nrnmm", "tree" and "fmm" cut this cube (lowest corner origin, a sequence of dim numbers, and edge length, converted to the class's dtype) into boxes instead of the cube around the points. Solves over parts of one problem (targets split between processes) then share one box grid and give each target the bits of the whole solve with the same cube and Depth. A solve with a point outside the cube raises ValueError. set_bounding_cube(None) returns to the cube computed from the points (the default). Raises ValueError for an origin of the wrong length, a non-finite origin or an edge that is not finite and positive.
        """
    def set_exclude_self(self, value: bool, /) -> None:
        """
        set_exclude_self(value: bool): True leaves out pairs with x == y (every coordinate equal) from every sum, for any kernel and solver; default False.
        """
    def set_fn1(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn1(f): the kernel becomes K(x, y) = f(x - y), where f receives one list of 2 floats (the difference formed in float64) and returns a number. None empties the kernel (a later solve raises RuntimeError). f is called once per evaluation with the GIL held. Raises TypeError if f is neither callable nor None.
        """
    def set_fn1_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn1_batch(f): K(x, y) = f(x - y) evaluated for many pairs per call: f receives a (k, dim) array of differences and returns k values.
        """
    def set_fn1_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn1_compiled(f): K(x, y) = f(x - y) for a numba cfunc or ctypes function pointer of signature double f(double d0, ...) or void f(const double* d, int64 k, double* out); runs without the GIL.
        """
    def set_fn2(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn2(f): the kernel becomes K(x, y) = f(x, y), where f receives the target point, then the source point, each a list of 2 floats, and returns a number. None empties the kernel. Keep trans_sym_flag 0 unless f depends on x - y only. Raises TypeError if f is neither callable nor None.
        """
    def set_fn2_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn2_batch(f): K(x, y) = f(x, y) evaluated for many pairs per call: f receives two (k, dim) arrays (targets, sources) and returns k values.
        """
    def set_fn2_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn2_compiled(f): K(x, y) = f(x, y) for a numba cfunc or ctypes function pointer of signature double f(double x0, ..., double y0, ...) or void f(const double* x, const double* y, int64 k, double* out).
        """
    def set_kernel(self, name: str, **kwargs) -> None:
        """
        set_kernel(name, **parameters): a kernel compiled into the engine, e.g. set_kernel("gaussian", scale=0.1). Names: laplace (1/r, the default), log, gaussian, exponential, matern32, matern52, cauchy (parameter scale), multiquadric, inverse_multiquadric (parameter c), yukawa (parameter kappa), thin_plate. It replaces a kernel installed with set_fn1/set_fn2 (and they replace it); set_kernel("laplace") restores the default 1/r. Raises ValueError for an unknown name, a parameter the kernel does not take or a value that is not finite and positive, TypeError for a value that is not a real number; the kernel is then left as it was.
        """
    def set_m2l_compression(self, eps: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_m2l_compression(eps): "fmm" with trans_sym_flag 1 and a catalogue kernel (set_kernel) replaces each level's multipole-to-local matrices K_s by U C_s U^T, U the leading singular vectors of all of them (singular values down to eps times the largest), C_s small: each translation costs rank^2 instead of ((p + 1)^dim)^2, for a factorisation per plan or solve (one for all levels of 1/r). The sums then differ from the uncompressed ones by a small multiple of eps times sum_j |K w_j|; they still have the same bits for any thread count, and plans keep the compressed tables. It pays at high poly_ord (6 and more in 3-D) and with plans evaluated again. A kernel other than laplace is factorised level by level, and a level is compressed only where the rest of its factorisation and the compressed pass cost less than the full pass over its box pairs; a level left full keeps one offset's matrix per symmetry class (plan.m2l_ranks is 0 there). With compression, M2M and L2L apply their transfer weights one axis at a time (far fewer multiply-adds at high poly_ord; the sums move by rounding only). Below 1e-11 (the factorisation's accuracy) and for user kernels the tables stay full; other solvers and trans_sym_flag 0 ignore it. set_m2l_compression(None) or 0 switches it off (the default); with set_tolerance the model then chooses. An eps set here is used with a tolerance as well (the model then chooses poly_ord and Depth only). Raises ValueError unless 0 <= eps < 1.
        """
    def set_near_regions(self, value: bool | None, /) -> None:
        """
        set_near_regions(value): whether "fmm" looks for near regions (see near_regions_used): None (the default) with a tolerance only, True with any settings (poly_ord, Depth and compression as given; each region's Depth from the tolerance model), False never. Python callables never take them.
        """
    def set_nrn_N(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nrn_N(value: int): boxes per side of the "nrnmm" grid; 0 or less (default -1): chosen from the number of sources at the next solve and kept. TypeError for a float or a value outside 32-bit int.
        """
    def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nthreads(n): threads every solve (and plan built) by this object may use; 0 (the default) leaves it to OMP_NUM_THREADS. Results do not depend on it.
        """
    def set_poly_ord(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_poly_ord(value: int): Chebyshev order p of "nrnmm", "tree" and "fmm", (p + 1)^dim nodes per box; default 1. Higher is more accurate and slower. A negative value makes those solvers raise ValueError.
        """
    def set_progress(self, value: typing.Any, /) -> None:
        """
        set_progress(value): how this object's solves (and the plans it builds) report progress. False or None (the default): not at all. A callable f(phase, done, total) is called with the GIL held, on the thread that solves, when a phase begins and ends and at most every 20 ms in between: phase is a name ("P2M", "M2L", "P2P", ...), done counts the phase's items so far (boxes or targets), total is the phase's count, or 0 for a phase that does not count items. An exception raised by f stops the solve and reaches the caller; ans is then unchanged. True: a tqdm bar per phase, closed when the solve ends (without tqdm installed, a warning once and no bars). Results do not depend on it. TypeError for any other value.
        """
    def set_solver_type(self, solver: str, /) -> None:
        """
        set_solver_type(solver: str): "exact" (default), "exact_matvec", "nrnmm", "tree" or "fmm". Any text is accepted here; an unknown keyword ends the process when solve runs.
        """
    def set_tolerance(self, tol: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_tolerance(tol): "fmm" picks poly_ord and Depth from the tolerance model at every solve: the cheapest settings whose measured error (max |ans - exact| / max |exact| on uniform data, times a safety factor of 4) is within tol. A catalogue kernel has its own measured errors, read at the ratio of its length (scale or c; 1 / kappa for yukawa) to the edge of the points' bounding cube: the sharper the kernel on the boxes, the larger its error at a poly_ord. User kernels use one table for all (_fmm_error_table). With a catalogue kernel it also decides whether to compress the M2L tables (set_m2l_compression) and to which eps: one paired with the poly_ord so that the compression's error stays below the interpolation error, where the model (the factorisation included: once for laplace, at every level for other kernels) finds it cheaper; an eps given with set_m2l_compression is used instead. poly_ord and Depth keep their values for when it is switched off with set_tolerance(None) or 0; poly_ord_used, Depth_used and m2l_compression_used tell what the last solve used. The other solvers ignore it. Raises ValueError for a negative or non-finite tol, or one below what the model reaches in this class with any kernel (1/r in 3-D float64 reaches about 2e-13, with poly_ord up to 14; user kernels follow _fmm_error_table); a solve raises ValueError for one its kernel cannot reach on its points (use "exact").
        """
    def set_trans_sym_flag(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_trans_sym_flag(value: int): 1 lets "fmm" compute its multipole-to-local matrices once per level and offset, valid when K depends on x - y only (every compiled kernel, set_fn1); any other value (default 0): per box pair.
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /) -> None:
        """
        Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
        
        target: (N, 2) array; source_weight: (M,) array; source: (M, 2) array; all converted to float64 if needed (any layout, lists accepted); C-contiguous float64 arrays are read in place, so do not modify them from another thread during the solve.
        ans: (N,) writable NumPy floating-point array, overwritten with the result (written through its strides, converted to its dtype). Returns None.
        
        Raises RuntimeError for wrong shapes (first failure reported: "target shape must be 2 but 1", ...), for an empty kernel (set_fn1(None)) and when this object is already solving; TypeError for a wrong number or kind of arguments and an ans that is not a NumPy floating-point array; ValueError for a read-only ans and, in "nrnmm", "tree" and "fmm", for non-finite points or weights or a negative poly_ord; MemoryError, before allocating, when the solve needs more memory than the process can get; KeyboardInterrupt on Ctrl-C. ans is unchanged when anything is raised. An exception raised by a Python kernel or by the progress callable (set_progress) reaches the caller unchanged.
        
        Ends the process (exit status 1, one line on stderr; cannot be caught) when the solver keyword is not one of "exact", "exact_matvec", "nrnmm", "tree", "fmm".
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /) -> None:
        """
        Unweighted sum: ans[i] = sum_j K(target[i], source[j]). Arrays, result and errors as in the weighted form.
        """
    @property
    def Depth(self) -> int:
        """
        The Depth setting (default -1: chosen by the next "tree"/"fmm" solve, which stores its choice here).
        """
    @property
    def Depth_used(self) -> int:
        """
        Levels the last "tree" or "fmm" solve used (0 before any): Depth, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def bounding_cube(self) -> typing.Any:
        """
        (origin, length) as given to set_bounding_cube, or None (the default: the cube around the points of each solve).
        """
    @property
    def exclude_self(self) -> bool:
        """
        True after set_exclude_self(True): pairs with x == y (every coordinate) are left out of every sum, for any kernel and solver.
        """
    @property
    def far_pairs_used(self) -> int:
        """
        The far pairs of the last "fmm" solve summed directly (0 before any, and without a tolerance): pairs of well-separated finest boxes holding so few points that the tolerance model found their direct sum cheaper than the M2L product that would carry it (near regions' grids counted too).
        """
    @property
    def kernel(self) -> str | None:
        """
        The kernel's name: "laplace" (the default), another set_kernel name, "python" after set_fn1/set_fn2, "compiled" after set_fn1_compiled/set_fn2_compiled, "python_batch" after set_fn1_batch/set_fn2_batch, None after set_fn1(None).
        """
    @property
    def m2l_compression(self) -> typing.Any:
        """
        The set_m2l_compression setting, or None (the default: off).
        """
    @property
    def m2l_compression_used(self) -> typing.Any:
        """
        The eps the M2L tables of the last "fmm" solve were compressed to (set_m2l_compression, or the tolerance model's choice), or None when compression did not apply (off, another solver, trans_sym_flag 0, a user kernel, eps below the floor) or before any solve. Where no rank below the node count reaches eps a level's table stays full (a plan's m2l_ranks tells).
        """
    @property
    def near_regions(self) -> typing.Any:
        """
        The set_near_regions setting, or None (the default: with a tolerance only).
        """
    @property
    def near_regions_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without a tolerance unless set_near_regions(True)): finest boxes of clustered points (a blob much smaller than the boxes) whose targets took the sources of the heavily loaded boxes around them from an "fmm" solve of their own, on a grid fitted to those points, where the tolerance model found that cheaper than their direct sum (regions inside regions counted too).
        """
    @property
    def near_regions_with_far_field_used(self) -> int:
        """
        Of near_regions_with_surroundings_used, the regions whose cube lies inside their targets' box and that took their targets' far field as well: the box's local expansion at the nodes of their cube, carried down their own grid, in place of the outer grid's L2P for those targets.
        """
    @property
    def near_regions_with_surroundings_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without near regions) whose targets, all in one finest box, took the sources around the cluster (the box's lightly loaded neighbours and the points outside the cluster's core) through the region's local expansions where those lie apart, and directly only near them, instead of their whole direct sum.
        """
    @property
    def nrn_N(self) -> int:
        """
        The nrn_N setting (default -1: chosen by the next "nrnmm" solve, which stores its choice here).
        """
    @property
    def nrn_N_used(self) -> int:
        """
        Boxes per side the last "nrnmm" solve used (0 before any): nrn_N, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def nthreads(self) -> int:
        """
        The set_nthreads setting (default 0: OpenMP's choice).
        """
    @property
    def poly_ord(self) -> int:
        """
        The Chebyshev order set by set_poly_ord (default 1).
        """
    @property
    def poly_ord_used(self) -> int:
        """
        The poly_ord of the last "tree" or "fmm" solve (0 before any): poly_ord, or the tolerance model's choice.
        """
    @property
    def progress(self) -> typing.Any:
        """
        The set_progress setting: False (the default), True or the callable.
        """
    @property
    def solver_type(self) -> str:
        """
        The solver keyword set by set_solver_type (default "exact").
        """
    @property
    def targets_beside_regions_used(self) -> int:
        """
        The targets of the last "fmm" solve (0 before any, and without near regions) that lie beside a near region, outside its cluster's core (the targets of a box beside a blob, a blob's own outermost points), and took the region's sources from its multipoles, walking its grid, instead of summing them directly.
        """
    @property
    def timings(self) -> dict[str, float]:
        """
        The engine's timing table as a new dict: stage name -> whole milliseconds, summed over the solves of this object (for example "total time(fmm)" for the last weighted solve). Empty before the first solve.
        """
    @property
    def tolerance(self) -> typing.Any:
        """
        The set_tolerance setting, or None (the default: off).
        """
    @property
    def trans_sym_flag(self) -> int:
        """
        The trans_sym_flag setting (default 0).
        """
class vornf2:
    """
    Kernel sums in dimension 2, float32 arithmetic: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
    
    A new object solves with "exact", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, the kernel 1/|x - y| ("laplace") and exclude_self False. Settings stay until set again; read them back through the read-only properties of the same names (solver_type, poly_ord, Depth, nrn_N, trans_sym_flag, kernel, exclude_self).
    
    Every argument is positional only (keyword arguments raise TypeError), except the parameters of set_kernel.
    
    Example:
        e = pyvorn.vornf2()
        e.set_solver_type("fmm"); e.set_poly_ord(4); e.set_trans_sym_flag(1)
        e.solve(target, source_weight, source, ans)   # ans is filled in place
    """
    class Plan:
        """
        A solve's set-up kept for many weight vectors: made by the engine's plan(target, source), evaluated by solve(weights, ans). It holds copies of the points, the settings and kernel of its engine when it was built (later setters on the engine do not reach it) and, for "tree" and "fmm", where the sources lie and the kernel tables that do not depend on the weights. Each evaluation gives the bits of the engine's solve with the same settings. Plans can be pickled.
        """
        def __call__(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /, *, gradient: bool = False) -> typing.Any:
            """
            plan(weights, *, gradient=False): the sums as a new array; with gradient=True the pair (sums, gradients), gradients of shape (N, dim) (or (N, k, dim)).
            """
        def __getstate__(self) -> tuple:
            ...
        def __setstate__(self, arg0: tuple) -> None:
            ...
        def evaluate_targets(self, expansions: list, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], /, *, near_sources_only: bool = False) -> typing.Any:
            """
            evaluate_targets(expansions, weights, indices, *, near_sources_only=False): the sums of the targets at these ascending indices, from upward(weights) (or m2m): the bits of a full solve for them. Only the boxes those targets read are worked on. near_sources_only=True: the plan may hold only the sources of the boxes the targets' near field reads (see the class's near_boxes); returns (sums, rows), rows listing the positions whose far field was not finite: those must be summed directly over all sources by the caller (the class's _add_exact).
            """
        def m2m(self, boxes: typing.Any, coefficients: typing.Any, /, *, level: typing.Any = None) -> list:
            """
            m2m(boxes, coefficients, *, level=None): every level of multipole expansions (as upward) from the finest-level rows of all boxes holding sources: the (boxes, coefficients) of p2m of every part, either concatenated in ascending box order or as two lists with one array per part (no box in two parts). level: the rows are of that level (2 .. Depth) instead, and the finer levels come back without boxes. A parent's expansion depends only on its children's: parts of the sources cut along boxes of level L can each take level L from m2m of their own p2m rows, and m2m(..., level=L) of those gives the bits of upward over all.
            """
        def p2m(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> tuple:
            """
            p2m(weights) -> (boxes, coefficients): the finest-level multipole expansions of the boxes holding this plan's sources ("fmm" plans; ascending boxes, one row each). Plans over parts of the sources cut along finest boxes, with one bounding cube and Depth, give rows that m2m gathers into the bits of upward over all.
            """
        def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
            """
            set_nthreads(n): threads of this plan's evaluations (0: OpenMP's choice).
            """
        def set_progress(self, value: typing.Any, /) -> None:
            """
            set_progress(value): progress of this plan's evaluations, as the engine's set_progress (a new plan takes its engine's setting; a pickled plan does not keep it).
            """
        def solve(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /, *, grad: typing.Any = None) -> None:
            """
            solve(weights, ans, *, grad=None): ans = the sums for these weights. weights has shape (M,) or (M, k) (k sums at once, each column the bits of its own solve); ans, a writable floating array of shape (N,) or (N, k), is written only when the evaluation succeeds. grad, a writable array of the class's dtype of shape (N, dim) (or (N, k, dim)), receives the gradient with respect to the target, grad[i] = sum_j grad_x K(x_i, y_j) w_j, while ans keeps the bits it has without it: plans of a catalogue kernel (set_kernel), every solver ("exact_matvec" gives "exact"'s gradient). ValueError for shapes that do not match or a kernel or solver without a gradient; TypeError for a grad of another type or dtype; RuntimeError while another thread evaluates this plan.
            """
        def target_boxes(self) -> numpy.typing.NDArray[numpy.uint64]:
            """
            target_boxes(): the finest box (linear index) holding each target ("fmm" plans).
            """
        def upward(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> list:
            """
            upward(weights): the multipole expansions of every level for these weights ("fmm" plans), a list with one (boxes, coefficients) pair per level: the boxes holding sources (uint64, ascending) and their coefficients, one row each. With evaluate_targets, a plan can be evaluated in parts, for example by several processes; each part needs only the boxes far_boxes names for its targets.
            """
        @property
        def Depth(self) -> int:
            ...
        @property
        def Depth_used(self) -> int:
            ...
        @property
        def exclude_self(self) -> bool:
            ...
        @property
        def for_gradient(self) -> bool:
            """
            The plan's gradient setting (True: an "fmm" plan with a tolerance took settings that hold its gradient to the tolerance).
            """
        @property
        def keeps_tables(self) -> bool:
            """
            The plan's keep_tables setting (False: no kernel tables kept).
            """
        @property
        def kept_table_bytes(self) -> int:
            """
            Bytes of kernel tables the plan keeps (M2L offset tables; near-field values of a user kernel while they fit in a quarter of the memory the process can get).
            """
        @property
        def m2l_compression(self) -> typing.Any:
            """
            The eps the plan's M2L tables were compressed to (the engine's set_m2l_compression, or the tolerance model's choice), or None (full).
            """
        @property
        def m2l_ranks(self) -> list[int]:
            """
            The rank of each level's kept M2L table (index = level; 0: full or none).
            """
        @property
        def n_sources(self) -> int:
            ...
        @property
        def n_targets(self) -> int:
            ...
        @property
        def near_regions(self) -> int:
            """
            The near regions of an "fmm" plan (near_regions_used of the classes; with a tolerance or set_near_regions(True)): boxes whose near field has a solve of its own, not counting regions inside them.
            """
        @property
        def nrn_N(self) -> int:
            ...
        @property
        def nrn_N_used(self) -> int:
            ...
        @property
        def nthreads(self) -> int:
            ...
        @property
        def poly_ord(self) -> int:
            ...
        @property
        def progress(self) -> typing.Any:
            """
            The set_progress setting: False, True or the callable.
            """
        @property
        def solver_type(self) -> str:
            ...
        @property
        def timings(self) -> dict[str, float]:
            """
            Milliseconds per stage of the last solve (of the build before any).
            """
        @property
        def trans_sym_flag(self) -> int:
            ...
    @staticmethod
    def _cheapest_depth(poly_ord: typing.SupportsInt | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _cheapest_depth_for(poly_ord: typing.SupportsInt | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], m2l_compression: typing.SupportsFloat | typing.SupportsIndex | None = None, kernel: str | None = None, *, gradient: bool = False, near_regions: bool = True) -> int:
        ...
    @staticmethod
    def _cheapest_settings(poly_ord: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, typing.Any]:
        """
        _cheapest_settings(poly_ord, tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the model's cheapest (Depth, m2l_compression or None) at this poly_ord for tol; kernel as for _fmm_settings (None: full tables, the Depth of _cheapest_depth); errors and gradient as for _fmm_settings.
        """
    @staticmethod
    def _cube_around(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> tuple[list, float]:
        ...
    @staticmethod
    def _depth_rule(n_targets: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _fmm_error_table() -> list[float]:
        """
        _fmm_error_table(): the model's errors at poly_ord 1, 2, ... for user kernels.
        """
    @staticmethod
    def _fmm_settings(tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _fmm_settings(tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the tolerance model's (poly_ord, Depth, m2l_compression or None); kernel: a catalogue name whose tables the model may compress and whose near-field pair costs it counts (None: full tables, 1/r's costs); errors: the table to read (_model_errors; None: _fmm_error_table); gradient: near-field pairs cost what they do with their gradient (as for a plan built with gradient=True; tol is not divided).
        """
    @staticmethod
    def _paired_m2l_compression(poly_ord: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        _paired_m2l_compression(poly_ord): the eps the tolerance model pairs with poly_ord, or None.
        """
    def __init__(self) -> None:
        """
        A new object with the default settings (see the class docstring).
        """
    def __repr__(self) -> str:
        ...
    def _add_exact(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def _boxes_per_side(self) -> int:
        ...
    def _error_grows_with_depth(self) -> bool:
        """
        _error_grows_with_depth(): whether the model's error grows with the Depth for this engine's kernel (1-D, kernels like 1/r), so that _settings_on_points chooses.
        """
    def _m2l_factorisation(self, eps: typing.SupportsFloat | typing.SupportsIndex, symmetric: bool = True, level: typing.SupportsInt | typing.SupportsIndex = 2) -> dict:
        """
        _m2l_factorisation(eps, symmetric=True, level=2): builds and compresses the offset table of this engine's poly_ord and kernel at `level` of the unit cube and returns the CPU seconds of its steps (dict: table = every slot's kernel values, gram, eigen, small; total = what a solve pays for the table, with the symmetries only the representatives' kernel values) with the rank and the number of slots whose products were formed; symmetric=False forms every slot's own products. For the benchmarks.
        """
    def _memory_estimate(self, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, weighted: bool = True) -> typing.Any:
        ...
    def _model_errors(self, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> list[float]:
        """
        _model_errors(targets, sources): the model's errors at poly_ord 1, 2, ... for this engine's kernel on these points (a catalogue kernel's own table, read at its length over the bounding cube's edge; _fmm_error_table for a user kernel).
        """
    def _model_errors_for_edge(self, edge: typing.SupportsFloat | typing.SupportsIndex) -> list[float]:
        """
        _model_errors_for_edge(edge): _model_errors for points whose bounding cube has this edge (not finite: the worst rows).
        """
    def _settings_on_points(self, tol: typing.SupportsFloat | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _settings_on_points(tol, targets, sources, *, gradient=False): the (poly_ord, Depth, m2l_compression or None) a solve with this tolerance takes on these points where the model's error grows with the Depth (1-D, kernels like 1/r), chosen together on the occupied boxes; gradient: held to tol / the gradient loss, as a gradient plan.
        """
    def check_blas(self) -> bool:
        """
        Always False: no BLAS is used.
        """
    def far_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> list:
        """
        far_boxes(boxes) -> list of uint64 arrays, one per level: the boxes (ascending) whose multipole expansions the far field of these finest boxes reads in "fmm" (their interaction lists and those of their ancestors), on the grid of finest_boxes. With an "fmm" plan's upward(weights), those boxes of each level are all that evaluate_targets needs for targets in these boxes.
        """
    def finest_boxes(self, points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        finest_boxes(points) -> uint64 array: the linear index (last axis fastest) of the finest box of each point, shape (n, dim), on the grid that "tree" and "fmm" use with the given bounding cube and Depth (all 0 when that grid has a single box). Raises ValueError without set_bounding_cube and a Depth >= 1, or for a point outside the cube.
        """
    def near_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        near_boxes(boxes) -> uint64 array: the finest boxes (ascending) whose sources the near field of these finest boxes reads, on the grid of finest_boxes.
        """
    def plan(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /, *, keep_tables: bool = True, gradient: bool = False) -> vornf2.Plan:
        """
        plan(target, source, *, keep_tables=True, gradient=False): the set-up of a solve over these points with the current settings and kernel, kept for many weight vectors (see the plan class). keep_tables=False keeps no kernel tables (M2L offset tables, near-field values): each evaluation makes them as a solve does, with the same bits. That saves their memory where a plan is evaluated once or its points are split among processes. gradient=True: with a tolerance (set_tolerance), "fmm" takes settings that hold the gradient (solve's grad) to it, chosen for tol / 30 (_core._GRADIENT_LOSS) since a gradient is about that much less accurate than the sums (ValueError where the model does not reach that far); without it the settings hold the sums, and asking such a plan for a gradient gives a RuntimeWarning. No effect on other solvers or without a tolerance.
        """
    def set_Depth(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_Depth(value: int): box levels of "tree" and "fmm"; 0 or less (default -1): trunc(ln N / dim) + 1, chosen at the next solve and kept. Depth > 31 makes a solve raise ValueError.
        """
    def set_bounding_cube(self, origin: typing.Any, length: typing.Any = None, /) -> None:
        """
        set_bounding_cube(origin, length): "nrnmm", "tree" and "fmm" cut this cube (lowest corner origin, a sequence of dim numbers, and edge length, converted to the class's dtype) into boxes instead of the cube around the points. Solves over parts of one problem (targets split between processes) then share one box grid and give each target the bits of the whole solve with the same cube and Depth. A solve with a point outside the cube raises ValueError. set_bounding_cube(None) returns to the cube computed from the points (the default). Raises ValueError for an origin of the wrong length, a non-finite origin or an edge that is not finite and positive.
        """
    def set_exclude_self(self, value: bool, /) -> None:
        """
        set_exclude_self(value: bool): True leaves out pairs with x == y (every coordinate equal) from every sum, for any kernel and solver; default False.
        """
    def set_fn1(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn1(f): the kernel becomes K(x, y) = f(x - y), where f receives one list of 2 floats (the difference formed in float32) and returns a number. None empties the kernel (a later solve raises RuntimeError). f is called once per evaluation with the GIL held. Raises TypeError if f is neither callable nor None.
        """
    def set_fn1_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn1_batch(f): K(x, y) = f(x - y) evaluated for many pairs per call: f receives a (k, dim) array of differences and returns k values.
        """
    def set_fn1_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn1_compiled(f): K(x, y) = f(x - y) for a numba cfunc or ctypes function pointer of signature double f(double d0, ...) or void f(const double* d, int64 k, double* out); runs without the GIL.
        """
    def set_fn2(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn2(f): the kernel becomes K(x, y) = f(x, y), where f receives the target point, then the source point, each a list of 2 floats, and returns a number. None empties the kernel. Keep trans_sym_flag 0 unless f depends on x - y only. Raises TypeError if f is neither callable nor None.
        """
    def set_fn2_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn2_batch(f): K(x, y) = f(x, y) evaluated for many pairs per call: f receives two (k, dim) arrays (targets, sources) and returns k values.
        """
    def set_fn2_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn2_compiled(f): K(x, y) = f(x, y) for a numba cfunc or ctypes function pointer of signature double f(double x0, ..., double y0, ...) or void f(const double* x, const double* y, int64 k, double* out).
        """
    def set_kernel(self, name: str, **kwargs) -> None:
        """
        set_kernel(name, **parameters): a kernel compiled into the engine, e.g. set_kernel("gaussian", scale=0.1). Names: laplace (1/r, the default), log, gaussian, exponential, matern32, matern52, cauchy (parameter scale), multiquadric, inverse_multiquadric (parameter c), yukawa (parameter kappa), thin_plate. It replaces a kernel installed with set_fn1/set_fn2 (and they replace it); set_kernel("laplace") restores the default 1/r. Raises ValueError for an unknown name, a parameter the kernel does not take or a value that is not finite and positive, TypeError for a value that is not a real number; the kernel is then left as it was.
        """
    def set_m2l_compression(self, eps: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_m2l_compression(eps): "fmm" with trans_sym_flag 1 and a catalogue kernel (set_kernel) replaces each level's multipole-to-local matrices K_s by U C_s U^T, U the leading singular vectors of all of them (singular values down to eps times the largest), C_s small: each translation costs rank^2 instead of ((p + 1)^dim)^2, for a factorisation per plan or solve (one for all levels of 1/r). The sums then differ from the uncompressed ones by a small multiple of eps times sum_j |K w_j|; they still have the same bits for any thread count, and plans keep the compressed tables. It pays at high poly_ord (6 and more in 3-D) and with plans evaluated again. A kernel other than laplace is factorised level by level, and a level is compressed only where the rest of its factorisation and the compressed pass cost less than the full pass over its box pairs; a level left full keeps one offset's matrix per symmetry class (plan.m2l_ranks is 0 there). With compression, M2M and L2L apply their transfer weights one axis at a time (far fewer multiply-adds at high poly_ord; the sums move by rounding only). Below 1e-11 (the factorisation's accuracy) and for user kernels the tables stay full; other solvers and trans_sym_flag 0 ignore it. set_m2l_compression(None) or 0 switches it off (the default); with set_tolerance the model then chooses. An eps set here is used with a tolerance as well (the model then chooses poly_ord and Depth only). Raises ValueError unless 0 <= eps < 1.
        """
    def set_near_regions(self, value: bool | None, /) -> None:
        """
        set_near_regions(value): whether "fmm" looks for near regions (see near_regions_used): None (the default) with a tolerance only, True with any settings (poly_ord, Depth and compression as given; each region's Depth from the tolerance model), False never. Python callables never take them.
        """
    def set_nrn_N(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nrn_N(value: int): boxes per side of the "nrnmm" grid; 0 or less (default -1): chosen from the number of sources at the next solve and kept. TypeError for a float or a value outside 32-bit int.
        """
    def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nthreads(n): threads every solve (and plan built) by this object may use; 0 (the default) leaves it to OMP_NUM_THREADS. Results do not depend on it.
        """
    def set_poly_ord(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_poly_ord(value: int): Chebyshev order p of "nrnmm", "tree" and "fmm", (p + 1)^dim nodes per box; default 1. Higher is more accurate and slower. A negative value makes those solvers raise ValueError.
        """
    def set_progress(self, value: typing.Any, /) -> None:
        """
        set_progress(value): how this object's solves (and the plans it builds) report progress. False or None (the default): not at all. A callable f(phase, done, total) is called with the GIL held, on the thread that solves, when a phase begins and ends and at most every 20 ms in between: phase is a name ("P2M", "M2L", "P2P", ...), done counts the phase's items so far (boxes or targets), total is the phase's count, or 0 for a phase that does not count items. An exception raised by f stops the solve and reaches the caller; ans is then unchanged. True: a tqdm bar per phase, closed when the solve ends (without tqdm installed, a warning once and no bars). Results do not depend on it. TypeError for any other value.
        """
    def set_solver_type(self, solver: str, /) -> None:
        """
        set_solver_type(solver: str): "exact" (default), "exact_matvec", "nrnmm", "tree" or "fmm". Any text is accepted here; an unknown keyword ends the process when solve runs.
        """
    def set_tolerance(self, tol: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_tolerance(tol): "fmm" picks poly_ord and Depth from the tolerance model at every solve: the cheapest settings whose measured error (max |ans - exact| / max |exact| on uniform data, times a safety factor of 4) is within tol. A catalogue kernel has its own measured errors, read at the ratio of its length (scale or c; 1 / kappa for yukawa) to the edge of the points' bounding cube: the sharper the kernel on the boxes, the larger its error at a poly_ord. User kernels use one table for all (_fmm_error_table). With a catalogue kernel it also decides whether to compress the M2L tables (set_m2l_compression) and to which eps: one paired with the poly_ord so that the compression's error stays below the interpolation error, where the model (the factorisation included: once for laplace, at every level for other kernels) finds it cheaper; an eps given with set_m2l_compression is used instead. poly_ord and Depth keep their values for when it is switched off with set_tolerance(None) or 0; poly_ord_used, Depth_used and m2l_compression_used tell what the last solve used. The other solvers ignore it. Raises ValueError for a negative or non-finite tol, or one below what the model reaches in this class with any kernel (1/r in 3-D float64 reaches about 2e-13, with poly_ord up to 14; user kernels follow _fmm_error_table); a solve raises ValueError for one its kernel cannot reach on its points (use "exact").
        """
    def set_trans_sym_flag(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_trans_sym_flag(value: int): 1 lets "fmm" compute its multipole-to-local matrices once per level and offset, valid when K depends on x - y only (every compiled kernel, set_fn1); any other value (default 0): per box pair.
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /) -> None:
        """
        Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
        
        target: (N, 2) array; source_weight: (M,) array; source: (M, 2) array; all converted to float32 if needed (any layout, lists accepted); C-contiguous float32 arrays are read in place, so do not modify them from another thread during the solve.
        ans: (N,) writable NumPy floating-point array, overwritten with the result (written through its strides, converted to its dtype). Returns None.
        
        Raises RuntimeError for wrong shapes (first failure reported: "target shape must be 2 but 1", ...), for an empty kernel (set_fn1(None)) and when this object is already solving; TypeError for a wrong number or kind of arguments and an ans that is not a NumPy floating-point array; ValueError for a read-only ans and, in "nrnmm", "tree" and "fmm", for non-finite points or weights or a negative poly_ord; MemoryError, before allocating, when the solve needs more memory than the process can get; KeyboardInterrupt on Ctrl-C. ans is unchanged when anything is raised. An exception raised by a Python kernel or by the progress callable (set_progress) reaches the caller unchanged.
        
        Ends the process (exit status 1, one line on stderr; cannot be caught) when the solver keyword is not one of "exact", "exact_matvec", "nrnmm", "tree", "fmm".
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /) -> None:
        """
        Unweighted sum: ans[i] = sum_j K(target[i], source[j]). Arrays, result and errors as in the weighted form.
        """
    @property
    def Depth(self) -> int:
        """
        The Depth setting (default -1: chosen by the next "tree"/"fmm" solve, which stores its choice here).
        """
    @property
    def Depth_used(self) -> int:
        """
        Levels the last "tree" or "fmm" solve used (0 before any): Depth, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def bounding_cube(self) -> typing.Any:
        """
        (origin, length) as given to set_bounding_cube, or None (the default: the cube around the points of each solve).
        """
    @property
    def exclude_self(self) -> bool:
        """
        True after set_exclude_self(True): pairs with x == y (every coordinate) are left out of every sum, for any kernel and solver.
        """
    @property
    def far_pairs_used(self) -> int:
        """
        The far pairs of the last "fmm" solve summed directly (0 before any, and without a tolerance): pairs of well-separated finest boxes holding so few points that the tolerance model found their direct sum cheaper than the M2L product that would carry it (near regions' grids counted too).
        """
    @property
    def kernel(self) -> str | None:
        """
        The kernel's name: "laplace" (the default), another set_kernel name, "python" after set_fn1/set_fn2, "compiled" after set_fn1_compiled/set_fn2_compiled, "python_batch" after set_fn1_batch/set_fn2_batch, None after set_fn1(None).
        """
    @property
    def m2l_compression(self) -> typing.Any:
        """
        The set_m2l_compression setting, or None (the default: off).
        """
    @property
    def m2l_compression_used(self) -> typing.Any:
        """
        The eps the M2L tables of the last "fmm" solve were compressed to (set_m2l_compression, or the tolerance model's choice), or None when compression did not apply (off, another solver, trans_sym_flag 0, a user kernel, eps below the floor) or before any solve. Where no rank below the node count reaches eps a level's table stays full (a plan's m2l_ranks tells).
        """
    @property
    def near_regions(self) -> typing.Any:
        """
        The set_near_regions setting, or None (the default: with a tolerance only).
        """
    @property
    def near_regions_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without a tolerance unless set_near_regions(True)): finest boxes of clustered points (a blob much smaller than the boxes) whose targets took the sources of the heavily loaded boxes around them from an "fmm" solve of their own, on a grid fitted to those points, where the tolerance model found that cheaper than their direct sum (regions inside regions counted too).
        """
    @property
    def near_regions_with_far_field_used(self) -> int:
        """
        Of near_regions_with_surroundings_used, the regions whose cube lies inside their targets' box and that took their targets' far field as well: the box's local expansion at the nodes of their cube, carried down their own grid, in place of the outer grid's L2P for those targets.
        """
    @property
    def near_regions_with_surroundings_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without near regions) whose targets, all in one finest box, took the sources around the cluster (the box's lightly loaded neighbours and the points outside the cluster's core) through the region's local expansions where those lie apart, and directly only near them, instead of their whole direct sum.
        """
    @property
    def nrn_N(self) -> int:
        """
        The nrn_N setting (default -1: chosen by the next "nrnmm" solve, which stores its choice here).
        """
    @property
    def nrn_N_used(self) -> int:
        """
        Boxes per side the last "nrnmm" solve used (0 before any): nrn_N, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def nthreads(self) -> int:
        """
        The set_nthreads setting (default 0: OpenMP's choice).
        """
    @property
    def poly_ord(self) -> int:
        """
        The Chebyshev order set by set_poly_ord (default 1).
        """
    @property
    def poly_ord_used(self) -> int:
        """
        The poly_ord of the last "tree" or "fmm" solve (0 before any): poly_ord, or the tolerance model's choice.
        """
    @property
    def progress(self) -> typing.Any:
        """
        The set_progress setting: False (the default), True or the callable.
        """
    @property
    def solver_type(self) -> str:
        """
        The solver keyword set by set_solver_type (default "exact").
        """
    @property
    def targets_beside_regions_used(self) -> int:
        """
        The targets of the last "fmm" solve (0 before any, and without near regions) that lie beside a near region, outside its cluster's core (the targets of a box beside a blob, a blob's own outermost points), and took the region's sources from its multipoles, walking its grid, instead of summing them directly.
        """
    @property
    def timings(self) -> dict[str, float]:
        """
        The engine's timing table as a new dict: stage name -> whole milliseconds, summed over the solves of this object (for example "total time(fmm)" for the last weighted solve). Empty before the first solve.
        """
    @property
    def tolerance(self) -> typing.Any:
        """
        The set_tolerance setting, or None (the default: off).
        """
    @property
    def trans_sym_flag(self) -> int:
        """
        The trans_sym_flag setting (default 0).
        """
class vornd3:
    """
    Kernel sums in dimension 3, float64 arithmetic: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
    
    A new object solves with "exact", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, the kernel 1/|x - y| ("laplace") and exclude_self False. Settings stay until set again; read them back through the read-only properties of the same names (solver_type, poly_ord, Depth, nrn_N, trans_sym_flag, kernel, exclude_self).
    
    Every argument is positional only (keyword arguments raise TypeError), except the parameters of set_kernel.
    
    Example:
        e = pyvorn.vornd3()
        e.set_solver_type("fmm"); e.set_poly_ord(4); e.set_trans_sym_flag(1)
        e.solve(target, source_weight, source, ans)   # ans is filled in place
    """
    class Plan:
        """
        A solve's set-up kept for many weight vectors: made by the engine's plan(target, source), evaluated by solve(weights, ans). It holds copies of the points, the settings and kernel of its engine when it was built (later setters on the engine do not reach it) and, for "tree" and "fmm", where the sources lie and the kernel tables that do not depend on the weights. Each evaluation gives the bits of the engine's solve with the same settings. Plans can be pickled.
        """
        def __call__(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /, *, gradient: bool = False) -> typing.Any:
            """
            plan(weights, *, gradient=False): the sums as a new array; with gradient=True the pair (sums, gradients), gradients of shape (N, dim) (or (N, k, dim)).
            """
        def __getstate__(self) -> tuple:
            ...
        def __setstate__(self, arg0: tuple) -> None:
            ...
        def evaluate_targets(self, expansions: list, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], /, *, near_sources_only: bool = False) -> typing.Any:
            """
            evaluate_targets(expansions, weights, indices, *, near_sources_only=False): the sums of the targets at these ascending indices, from upward(weights) (or m2m): the bits of a full solve for them. Only the boxes those targets read are worked on. near_sources_only=True: the plan may hold only the sources of the boxes the targets' near field reads (see the class's near_boxes); returns (sums, rows), rows listing the positions whose far field was not finite: those must be summed directly over all sources by the caller (the class's _add_exact).
            """
        def m2m(self, boxes: typing.Any, coefficients: typing.Any, /, *, level: typing.Any = None) -> list:
            """
            m2m(boxes, coefficients, *, level=None): every level of multipole expansions (as upward) from the finest-level rows of all boxes holding sources: the (boxes, coefficients) of p2m of every part, either concatenated in ascending box order or as two lists with one array per part (no box in two parts). level: the rows are of that level (2 .. Depth) instead, and the finer levels come back without boxes. A parent's expansion depends only on its children's: parts of the sources cut along boxes of level L can each take level L from m2m of their own p2m rows, and m2m(..., level=L) of those gives the bits of upward over all.
            """
        def p2m(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple:
            """
            p2m(weights) -> (boxes, coefficients): the finest-level multipole expansions of the boxes holding this plan's sources ("fmm" plans; ascending boxes, one row each). Plans over parts of the sources cut along finest boxes, with one bounding cube and Depth, give rows that m2m gathers into the bits of upward over all.
            """
        def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
            """
            set_nthreads(n): threads of this plan's evaluations (0: OpenMP's choice).
            """
        def set_progress(self, value: typing.Any, /) -> None:
            """
            set_progress(value): progress of this plan's evaluations, as the engine's set_progress (a new plan takes its engine's setting; a pickled plan does not keep it).
            """
        def solve(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /, *, grad: typing.Any = None) -> None:
            """
            solve(weights, ans, *, grad=None): ans = the sums for these weights. weights has shape (M,) or (M, k) (k sums at once, each column the bits of its own solve); ans, a writable floating array of shape (N,) or (N, k), is written only when the evaluation succeeds. grad, a writable array of the class's dtype of shape (N, dim) (or (N, k, dim)), receives the gradient with respect to the target, grad[i] = sum_j grad_x K(x_i, y_j) w_j, while ans keeps the bits it has without it: plans of a catalogue kernel (set_kernel), every solver ("exact_matvec" gives "exact"'s gradient). ValueError for shapes that do not match or a kernel or solver without a gradient; TypeError for a grad of another type or dtype; RuntimeError while another thread evaluates this plan.
            """
        def target_boxes(self) -> numpy.typing.NDArray[numpy.uint64]:
            """
            target_boxes(): the finest box (linear index) holding each target ("fmm" plans).
            """
        def upward(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list:
            """
            upward(weights): the multipole expansions of every level for these weights ("fmm" plans), a list with one (boxes, coefficients) pair per level: the boxes holding sources (uint64, ascending) and their coefficients, one row each. With evaluate_targets, a plan can be evaluated in parts, for example by several processes; each part needs only the boxes far_boxes names for its targets.
            """
        @property
        def Depth(self) -> int:
            ...
        @property
        def Depth_used(self) -> int:
            ...
        @property
        def exclude_self(self) -> bool:
            ...
        @property
        def for_gradient(self) -> bool:
            """
            The plan's gradient setting (True: an "fmm" plan with a tolerance took settings that hold its gradient to the tolerance).
            """
        @property
        def keeps_tables(self) -> bool:
            """
            The plan's keep_tables setting (False: no kernel tables kept).
            """
        @property
        def kept_table_bytes(self) -> int:
            """
            Bytes of kernel tables the plan keeps (M2L offset tables; near-field values of a user kernel while they fit in a quarter of the memory the process can get).
            """
        @property
        def m2l_compression(self) -> typing.Any:
            """
            The eps the plan's M2L tables were compressed to (the engine's set_m2l_compression, or the tolerance model's choice), or None (full).
            """
        @property
        def m2l_ranks(self) -> list[int]:
            """
            The rank of each level's kept M2L table (index = level; 0: full or none).
            """
        @property
        def n_sources(self) -> int:
            ...
        @property
        def n_targets(self) -> int:
            ...
        @property
        def near_regions(self) -> int:
            """
            The near regions of an "fmm" plan (near_regions_used of the classes; with a tolerance or set_near_regions(True)): boxes whose near field has a solve of its own, not counting regions inside them.
            """
        @property
        def nrn_N(self) -> int:
            ...
        @property
        def nrn_N_used(self) -> int:
            ...
        @property
        def nthreads(self) -> int:
            ...
        @property
        def poly_ord(self) -> int:
            ...
        @property
        def progress(self) -> typing.Any:
            """
            The set_progress setting: False, True or the callable.
            """
        @property
        def solver_type(self) -> str:
            ...
        @property
        def timings(self) -> dict[str, float]:
            """
            Milliseconds per stage of the last solve (of the build before any).
            """
        @property
        def trans_sym_flag(self) -> int:
            ...
    @staticmethod
    def _cheapest_depth(poly_ord: typing.SupportsInt | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _cheapest_depth_for(poly_ord: typing.SupportsInt | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], m2l_compression: typing.SupportsFloat | typing.SupportsIndex | None = None, kernel: str | None = None, *, gradient: bool = False, near_regions: bool = True) -> int:
        ...
    @staticmethod
    def _cheapest_settings(poly_ord: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, typing.Any]:
        """
        _cheapest_settings(poly_ord, tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the model's cheapest (Depth, m2l_compression or None) at this poly_ord for tol; kernel as for _fmm_settings (None: full tables, the Depth of _cheapest_depth); errors and gradient as for _fmm_settings.
        """
    @staticmethod
    def _cube_around(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[list, float]:
        ...
    @staticmethod
    def _depth_rule(n_targets: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _fmm_error_table() -> list[float]:
        """
        _fmm_error_table(): the model's errors at poly_ord 1, 2, ... for user kernels.
        """
    @staticmethod
    def _fmm_settings(tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _fmm_settings(tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the tolerance model's (poly_ord, Depth, m2l_compression or None); kernel: a catalogue name whose tables the model may compress and whose near-field pair costs it counts (None: full tables, 1/r's costs); errors: the table to read (_model_errors; None: _fmm_error_table); gradient: near-field pairs cost what they do with their gradient (as for a plan built with gradient=True; tol is not divided).
        """
    @staticmethod
    def _paired_m2l_compression(poly_ord: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        _paired_m2l_compression(poly_ord): the eps the tolerance model pairs with poly_ord, or None.
        """
    def __init__(self) -> None:
        """
        A new object with the default settings (see the class docstring).
        """
    def __repr__(self) -> str:
        ...
    def _add_exact(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def _boxes_per_side(self) -> int:
        ...
    def _error_grows_with_depth(self) -> bool:
        """
        _error_grows_with_depth(): whether the model's error grows with the Depth for this engine's kernel (1-D, kernels like 1/r), so that _settings_on_points chooses.
        """
    def _m2l_factorisation(self, eps: typing.SupportsFloat | typing.SupportsIndex, symmetric: bool = True, level: typing.SupportsInt | typing.SupportsIndex = 2) -> dict:
        """
        _m2l_factorisation(eps, symmetric=True, level=2): builds and compresses the offset table of this engine's poly_ord and kernel at `level` of the unit cube and returns the CPU seconds of its steps (dict: table = every slot's kernel values, gram, eigen, small; total = what a solve pays for the table, with the symmetries only the representatives' kernel values) with the rank and the number of slots whose products were formed; symmetric=False forms every slot's own products. For the benchmarks.
        """
    def _memory_estimate(self, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, weighted: bool = True) -> typing.Any:
        ...
    def _model_errors(self, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> list[float]:
        """
        _model_errors(targets, sources): the model's errors at poly_ord 1, 2, ... for this engine's kernel on these points (a catalogue kernel's own table, read at its length over the bounding cube's edge; _fmm_error_table for a user kernel).
        """
    def _model_errors_for_edge(self, edge: typing.SupportsFloat | typing.SupportsIndex) -> list[float]:
        """
        _model_errors_for_edge(edge): _model_errors for points whose bounding cube has this edge (not finite: the worst rows).
        """
    def _settings_on_points(self, tol: typing.SupportsFloat | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _settings_on_points(tol, targets, sources, *, gradient=False): the (poly_ord, Depth, m2l_compression or None) a solve with this tolerance takes on these points where the model's error grows with the Depth (1-D, kernels like 1/r), chosen together on the occupied boxes; gradient: held to tol / the gradient loss, as a gradient plan.
        """
    def check_blas(self) -> bool:
        """
        Always False: no BLAS is used.
        """
    def far_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> list:
        """
        far_boxes(boxes) -> list of uint64 arrays, one per level: the boxes (ascending) whose multipole expansions the far field of these finest boxes reads in "fmm" (their interaction lists and those of their ancestors), on the grid of finest_boxes. With an "fmm" plan's upward(weights), those boxes of each level are all that evaluate_targets needs for targets in these boxes.
        """
    def finest_boxes(self, points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        finest_boxes(points) -> uint64 array: the linear index (last axis fastest) of the finest box of each point, shape (n, dim), on the grid that "tree" and "fmm" use with the given bounding cube and Depth (all 0 when that grid has a single box). Raises ValueError without set_bounding_cube and a Depth >= 1, or for a point outside the cube.
        """
    def near_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        near_boxes(boxes) -> uint64 array: the finest boxes (ascending) whose sources the near field of these finest boxes reads, on the grid of finest_boxes.
        """
    def plan(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], /, *, keep_tables: bool = True, gradient: bool = False) -> vornd3.Plan:
        """
        plan(target, source, *, keep_tables=True, gradient=False): the set-up of a solve over these points with the current settings and kernel, kept for many weight vectors (see the plan class). keep_tables=False keeps no kernel tables (M2L offset tables, near-field values): each evaluation makes them as a solve does, with the same bits. That saves their memory where a plan is evaluated once or its points are split among processes. gradient=True: with a tolerance (set_tolerance), "fmm" takes settings that hold the gradient (solve's grad) to it, chosen for tol / 30 (_core._GRADIENT_LOSS) since a gradient is about that much less accurate than the sums (ValueError where the model does not reach that far); without it the settings hold the sums, and asking such a plan for a gradient gives a RuntimeWarning. No effect on other solvers or without a tolerance.
        """
    def set_Depth(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_Depth(value: int): box levels of "tree" and "fmm"; 0 or less (default -1): trunc(ln N / dim) + 1, chosen at the next solve and kept. Depth > 31 makes a solve raise ValueError.
        """
    def set_bounding_cube(self, origin: typing.Any, length: typing.Any = None, /) -> None:
        """
        set_bounding_cube(origin, length): "nrnmm", "tree" and "fmm" cut this cube (lowest corner origin, a sequence of dim numbers, and edge length, converted to the class's dtype) into boxes instead of the cube around the points. Solves over parts of one problem (targets split between processes) then share one box grid and give each target the bits of the whole solve with the same cube and Depth. A solve with a point outside the cube raises ValueError. set_bounding_cube(None) returns to the cube computed from the points (the default). Raises ValueError for an origin of the wrong length, a non-finite origin or an edge that is not finite and positive.
        """
    def set_exclude_self(self, value: bool, /) -> None:
        """
        set_exclude_self(value: bool): True leaves out pairs with x == y (every coordinate equal) from every sum, for any kernel and solver; default False.
        """
    def set_fn1(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn1(f): the kernel becomes K(x, y) = f(x - y), where f receives one list of 3 floats (the difference formed in float64) and returns a number. None empties the kernel (a later solve raises RuntimeError). f is called once per evaluation with the GIL held. Raises TypeError if f is neither callable nor None.
        """
    def set_fn1_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn1_batch(f): K(x, y) = f(x - y) evaluated for many pairs per call: f receives a (k, dim) array of differences and returns k values.
        """
    def set_fn1_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn1_compiled(f): K(x, y) = f(x - y) for a numba cfunc or ctypes function pointer of signature double f(double d0, ...) or void f(const double* d, int64 k, double* out); runs without the GIL.
        """
    def set_fn2(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn2(f): the kernel becomes K(x, y) = f(x, y), where f receives the target point, then the source point, each a list of 3 floats, and returns a number. None empties the kernel. Keep trans_sym_flag 0 unless f depends on x - y only. Raises TypeError if f is neither callable nor None.
        """
    def set_fn2_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn2_batch(f): K(x, y) = f(x, y) evaluated for many pairs per call: f receives two (k, dim) arrays (targets, sources) and returns k values.
        """
    def set_fn2_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn2_compiled(f): K(x, y) = f(x, y) for a numba cfunc or ctypes function pointer of signature double f(double x0, ..., double y0, ...) or void f(const double* x, const double* y, int64 k, double* out).
        """
    def set_kernel(self, name: str, **kwargs) -> None:
        """
        set_kernel(name, **parameters): a kernel compiled into the engine, e.g. set_kernel("gaussian", scale=0.1). Names: laplace (1/r, the default), log, gaussian, exponential, matern32, matern52, cauchy (parameter scale), multiquadric, inverse_multiquadric (parameter c), yukawa (parameter kappa), thin_plate. It replaces a kernel installed with set_fn1/set_fn2 (and they replace it); set_kernel("laplace") restores the default 1/r. Raises ValueError for an unknown name, a parameter the kernel does not take or a value that is not finite and positive, TypeError for a value that is not a real number; the kernel is then left as it was.
        """
    def set_m2l_compression(self, eps: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_m2l_compression(eps): "fmm" with trans_sym_flag 1 and a catalogue kernel (set_kernel) replaces each level's multipole-to-local matrices K_s by U C_s U^T, U the leading singular vectors of all of them (singular values down to eps times the largest), C_s small: each translation costs rank^2 instead of ((p + 1)^dim)^2, for a factorisation per plan or solve (one for all levels of 1/r). The sums then differ from the uncompressed ones by a small multiple of eps times sum_j |K w_j|; they still have the same bits for any thread count, and plans keep the compressed tables. It pays at high poly_ord (6 and more in 3-D) and with plans evaluated again. A kernel other than laplace is factorised level by level, and a level is compressed only where the rest of its factorisation and the compressed pass cost less than the full pass over its box pairs; a level left full keeps one offset's matrix per symmetry class (plan.m2l_ranks is 0 there). With compression, M2M and L2L apply their transfer weights one axis at a time (far fewer multiply-adds at high poly_ord; the sums move by rounding only). Below 1e-11 (the factorisation's accuracy) and for user kernels the tables stay full; other solvers and trans_sym_flag 0 ignore it. set_m2l_compression(None) or 0 switches it off (the default); with set_tolerance the model then chooses. An eps set here is used with a tolerance as well (the model then chooses poly_ord and Depth only). Raises ValueError unless 0 <= eps < 1.
        """
    def set_near_regions(self, value: bool | None, /) -> None:
        """
        set_near_regions(value): whether "fmm" looks for near regions (see near_regions_used): None (the default) with a tolerance only, True with any settings (poly_ord, Depth and compression as given; each region's Depth from the tolerance model), False never. Python callables never take them.
        """
    def set_nrn_N(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nrn_N(value: int): boxes per side of the "nrnmm" grid; 0 or less (default -1): chosen from the number of sources at the next solve and kept. TypeError for a float or a value outside 32-bit int.
        """
    def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nthreads(n): threads every solve (and plan built) by this object may use; 0 (the default) leaves it to OMP_NUM_THREADS. Results do not depend on it.
        """
    def set_poly_ord(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_poly_ord(value: int): Chebyshev order p of "nrnmm", "tree" and "fmm", (p + 1)^dim nodes per box; default 1. Higher is more accurate and slower. A negative value makes those solvers raise ValueError.
        """
    def set_progress(self, value: typing.Any, /) -> None:
        """
        set_progress(value): how this object's solves (and the plans it builds) report progress. False or None (the default): not at all. A callable f(phase, done, total) is called with the GIL held, on the thread that solves, when a phase begins and ends and at most every 20 ms in between: phase is a name ("P2M", "M2L", "P2P", ...), done counts the phase's items so far (boxes or targets), total is the phase's count, or 0 for a phase that does not count items. An exception raised by f stops the solve and reaches the caller; ans is then unchanged. True: a tqdm bar per phase, closed when the solve ends (without tqdm installed, a warning once and no bars). Results do not depend on it. TypeError for any other value.
        """
    def set_solver_type(self, solver: str, /) -> None:
        """
        set_solver_type(solver: str): "exact" (default), "exact_matvec", "nrnmm", "tree" or "fmm". Any text is accepted here; an unknown keyword ends the process when solve runs.
        """
    def set_tolerance(self, tol: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_tolerance(tol): "fmm" picks poly_ord and Depth from the tolerance model at every solve: the cheapest settings whose measured error (max |ans - exact| / max |exact| on uniform data, times a safety factor of 4) is within tol. A catalogue kernel has its own measured errors, read at the ratio of its length (scale or c; 1 / kappa for yukawa) to the edge of the points' bounding cube: the sharper the kernel on the boxes, the larger its error at a poly_ord. User kernels use one table for all (_fmm_error_table). With a catalogue kernel it also decides whether to compress the M2L tables (set_m2l_compression) and to which eps: one paired with the poly_ord so that the compression's error stays below the interpolation error, where the model (the factorisation included: once for laplace, at every level for other kernels) finds it cheaper; an eps given with set_m2l_compression is used instead. poly_ord and Depth keep their values for when it is switched off with set_tolerance(None) or 0; poly_ord_used, Depth_used and m2l_compression_used tell what the last solve used. The other solvers ignore it. Raises ValueError for a negative or non-finite tol, or one below what the model reaches in this class with any kernel (1/r in 3-D float64 reaches about 2e-13, with poly_ord up to 14; user kernels follow _fmm_error_table); a solve raises ValueError for one its kernel cannot reach on its points (use "exact").
        """
    def set_trans_sym_flag(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_trans_sym_flag(value: int): 1 lets "fmm" compute its multipole-to-local matrices once per level and offset, valid when K depends on x - y only (every compiled kernel, set_fn1); any other value (default 0): per box pair.
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /) -> None:
        """
        Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
        
        target: (N, 3) array; source_weight: (M,) array; source: (M, 3) array; all converted to float64 if needed (any layout, lists accepted); C-contiguous float64 arrays are read in place, so do not modify them from another thread during the solve.
        ans: (N,) writable NumPy floating-point array, overwritten with the result (written through its strides, converted to its dtype). Returns None.
        
        Raises RuntimeError for wrong shapes (first failure reported: "target shape must be 2 but 1", ...), for an empty kernel (set_fn1(None)) and when this object is already solving; TypeError for a wrong number or kind of arguments and an ans that is not a NumPy floating-point array; ValueError for a read-only ans and, in "nrnmm", "tree" and "fmm", for non-finite points or weights or a negative poly_ord; MemoryError, before allocating, when the solve needs more memory than the process can get; KeyboardInterrupt on Ctrl-C. ans is unchanged when anything is raised. An exception raised by a Python kernel or by the progress callable (set_progress) reaches the caller unchanged.
        
        Ends the process (exit status 1, one line on stderr; cannot be caught) when the solver keyword is not one of "exact", "exact_matvec", "nrnmm", "tree", "fmm".
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], ans: typing.Any, /) -> None:
        """
        Unweighted sum: ans[i] = sum_j K(target[i], source[j]). Arrays, result and errors as in the weighted form.
        """
    @property
    def Depth(self) -> int:
        """
        The Depth setting (default -1: chosen by the next "tree"/"fmm" solve, which stores its choice here).
        """
    @property
    def Depth_used(self) -> int:
        """
        Levels the last "tree" or "fmm" solve used (0 before any): Depth, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def bounding_cube(self) -> typing.Any:
        """
        (origin, length) as given to set_bounding_cube, or None (the default: the cube around the points of each solve).
        """
    @property
    def exclude_self(self) -> bool:
        """
        True after set_exclude_self(True): pairs with x == y (every coordinate) are left out of every sum, for any kernel and solver.
        """
    @property
    def far_pairs_used(self) -> int:
        """
        The far pairs of the last "fmm" solve summed directly (0 before any, and without a tolerance): pairs of well-separated finest boxes holding so few points that the tolerance model found their direct sum cheaper than the M2L product that would carry it (near regions' grids counted too).
        """
    @property
    def kernel(self) -> str | None:
        """
        The kernel's name: "laplace" (the default), another set_kernel name, "python" after set_fn1/set_fn2, "compiled" after set_fn1_compiled/set_fn2_compiled, "python_batch" after set_fn1_batch/set_fn2_batch, None after set_fn1(None).
        """
    @property
    def m2l_compression(self) -> typing.Any:
        """
        The set_m2l_compression setting, or None (the default: off).
        """
    @property
    def m2l_compression_used(self) -> typing.Any:
        """
        The eps the M2L tables of the last "fmm" solve were compressed to (set_m2l_compression, or the tolerance model's choice), or None when compression did not apply (off, another solver, trans_sym_flag 0, a user kernel, eps below the floor) or before any solve. Where no rank below the node count reaches eps a level's table stays full (a plan's m2l_ranks tells).
        """
    @property
    def near_regions(self) -> typing.Any:
        """
        The set_near_regions setting, or None (the default: with a tolerance only).
        """
    @property
    def near_regions_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without a tolerance unless set_near_regions(True)): finest boxes of clustered points (a blob much smaller than the boxes) whose targets took the sources of the heavily loaded boxes around them from an "fmm" solve of their own, on a grid fitted to those points, where the tolerance model found that cheaper than their direct sum (regions inside regions counted too).
        """
    @property
    def near_regions_with_far_field_used(self) -> int:
        """
        Of near_regions_with_surroundings_used, the regions whose cube lies inside their targets' box and that took their targets' far field as well: the box's local expansion at the nodes of their cube, carried down their own grid, in place of the outer grid's L2P for those targets.
        """
    @property
    def near_regions_with_surroundings_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without near regions) whose targets, all in one finest box, took the sources around the cluster (the box's lightly loaded neighbours and the points outside the cluster's core) through the region's local expansions where those lie apart, and directly only near them, instead of their whole direct sum.
        """
    @property
    def nrn_N(self) -> int:
        """
        The nrn_N setting (default -1: chosen by the next "nrnmm" solve, which stores its choice here).
        """
    @property
    def nrn_N_used(self) -> int:
        """
        Boxes per side the last "nrnmm" solve used (0 before any): nrn_N, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def nthreads(self) -> int:
        """
        The set_nthreads setting (default 0: OpenMP's choice).
        """
    @property
    def poly_ord(self) -> int:
        """
        The Chebyshev order set by set_poly_ord (default 1).
        """
    @property
    def poly_ord_used(self) -> int:
        """
        The poly_ord of the last "tree" or "fmm" solve (0 before any): poly_ord, or the tolerance model's choice.
        """
    @property
    def progress(self) -> typing.Any:
        """
        The set_progress setting: False (the default), True or the callable.
        """
    @property
    def solver_type(self) -> str:
        """
        The solver keyword set by set_solver_type (default "exact").
        """
    @property
    def targets_beside_regions_used(self) -> int:
        """
        The targets of the last "fmm" solve (0 before any, and without near regions) that lie beside a near region, outside its cluster's core (the targets of a box beside a blob, a blob's own outermost points), and took the region's sources from its multipoles, walking its grid, instead of summing them directly.
        """
    @property
    def timings(self) -> dict[str, float]:
        """
        The engine's timing table as a new dict: stage name -> whole milliseconds, summed over the solves of this object (for example "total time(fmm)" for the last weighted solve). Empty before the first solve.
        """
    @property
    def tolerance(self) -> typing.Any:
        """
        The set_tolerance setting, or None (the default: off).
        """
    @property
    def trans_sym_flag(self) -> int:
        """
        The trans_sym_flag setting (default 0).
        """
class vornf3:
    """
    Kernel sums in dimension 3, float32 arithmetic: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
    
    A new object solves with "exact", poly_ord 1, Depth -1, nrn_N -1, trans_sym_flag 0, the kernel 1/|x - y| ("laplace") and exclude_self False. Settings stay until set again; read them back through the read-only properties of the same names (solver_type, poly_ord, Depth, nrn_N, trans_sym_flag, kernel, exclude_self).
    
    Every argument is positional only (keyword arguments raise TypeError), except the parameters of set_kernel.
    
    Example:
        e = pyvorn.vornf3()
        e.set_solver_type("fmm"); e.set_poly_ord(4); e.set_trans_sym_flag(1)
        e.solve(target, source_weight, source, ans)   # ans is filled in place
    """
    class Plan:
        """
        A solve's set-up kept for many weight vectors: made by the engine's plan(target, source), evaluated by solve(weights, ans). It holds copies of the points, the settings and kernel of its engine when it was built (later setters on the engine do not reach it) and, for "tree" and "fmm", where the sources lie and the kernel tables that do not depend on the weights. Each evaluation gives the bits of the engine's solve with the same settings. Plans can be pickled.
        """
        def __call__(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /, *, gradient: bool = False) -> typing.Any:
            """
            plan(weights, *, gradient=False): the sums as a new array; with gradient=True the pair (sums, gradients), gradients of shape (N, dim) (or (N, k, dim)).
            """
        def __getstate__(self) -> tuple:
            ...
        def __setstate__(self, arg0: tuple) -> None:
            ...
        def evaluate_targets(self, expansions: list, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], /, *, near_sources_only: bool = False) -> typing.Any:
            """
            evaluate_targets(expansions, weights, indices, *, near_sources_only=False): the sums of the targets at these ascending indices, from upward(weights) (or m2m): the bits of a full solve for them. Only the boxes those targets read are worked on. near_sources_only=True: the plan may hold only the sources of the boxes the targets' near field reads (see the class's near_boxes); returns (sums, rows), rows listing the positions whose far field was not finite: those must be summed directly over all sources by the caller (the class's _add_exact).
            """
        def m2m(self, boxes: typing.Any, coefficients: typing.Any, /, *, level: typing.Any = None) -> list:
            """
            m2m(boxes, coefficients, *, level=None): every level of multipole expansions (as upward) from the finest-level rows of all boxes holding sources: the (boxes, coefficients) of p2m of every part, either concatenated in ascending box order or as two lists with one array per part (no box in two parts). level: the rows are of that level (2 .. Depth) instead, and the finer levels come back without boxes. A parent's expansion depends only on its children's: parts of the sources cut along boxes of level L can each take level L from m2m of their own p2m rows, and m2m(..., level=L) of those gives the bits of upward over all.
            """
        def p2m(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> tuple:
            """
            p2m(weights) -> (boxes, coefficients): the finest-level multipole expansions of the boxes holding this plan's sources ("fmm" plans; ascending boxes, one row each). Plans over parts of the sources cut along finest boxes, with one bounding cube and Depth, give rows that m2m gathers into the bits of upward over all.
            """
        def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
            """
            set_nthreads(n): threads of this plan's evaluations (0: OpenMP's choice).
            """
        def set_progress(self, value: typing.Any, /) -> None:
            """
            set_progress(value): progress of this plan's evaluations, as the engine's set_progress (a new plan takes its engine's setting; a pickled plan does not keep it).
            """
        def solve(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /, *, grad: typing.Any = None) -> None:
            """
            solve(weights, ans, *, grad=None): ans = the sums for these weights. weights has shape (M,) or (M, k) (k sums at once, each column the bits of its own solve); ans, a writable floating array of shape (N,) or (N, k), is written only when the evaluation succeeds. grad, a writable array of the class's dtype of shape (N, dim) (or (N, k, dim)), receives the gradient with respect to the target, grad[i] = sum_j grad_x K(x_i, y_j) w_j, while ans keeps the bits it has without it: plans of a catalogue kernel (set_kernel), every solver ("exact_matvec" gives "exact"'s gradient). ValueError for shapes that do not match or a kernel or solver without a gradient; TypeError for a grad of another type or dtype; RuntimeError while another thread evaluates this plan.
            """
        def target_boxes(self) -> numpy.typing.NDArray[numpy.uint64]:
            """
            target_boxes(): the finest box (linear index) holding each target ("fmm" plans).
            """
        def upward(self, weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> list:
            """
            upward(weights): the multipole expansions of every level for these weights ("fmm" plans), a list with one (boxes, coefficients) pair per level: the boxes holding sources (uint64, ascending) and their coefficients, one row each. With evaluate_targets, a plan can be evaluated in parts, for example by several processes; each part needs only the boxes far_boxes names for its targets.
            """
        @property
        def Depth(self) -> int:
            ...
        @property
        def Depth_used(self) -> int:
            ...
        @property
        def exclude_self(self) -> bool:
            ...
        @property
        def for_gradient(self) -> bool:
            """
            The plan's gradient setting (True: an "fmm" plan with a tolerance took settings that hold its gradient to the tolerance).
            """
        @property
        def keeps_tables(self) -> bool:
            """
            The plan's keep_tables setting (False: no kernel tables kept).
            """
        @property
        def kept_table_bytes(self) -> int:
            """
            Bytes of kernel tables the plan keeps (M2L offset tables; near-field values of a user kernel while they fit in a quarter of the memory the process can get).
            """
        @property
        def m2l_compression(self) -> typing.Any:
            """
            The eps the plan's M2L tables were compressed to (the engine's set_m2l_compression, or the tolerance model's choice), or None (full).
            """
        @property
        def m2l_ranks(self) -> list[int]:
            """
            The rank of each level's kept M2L table (index = level; 0: full or none).
            """
        @property
        def n_sources(self) -> int:
            ...
        @property
        def n_targets(self) -> int:
            ...
        @property
        def near_regions(self) -> int:
            """
            The near regions of an "fmm" plan (near_regions_used of the classes; with a tolerance or set_near_regions(True)): boxes whose near field has a solve of its own, not counting regions inside them.
            """
        @property
        def nrn_N(self) -> int:
            ...
        @property
        def nrn_N_used(self) -> int:
            ...
        @property
        def nthreads(self) -> int:
            ...
        @property
        def poly_ord(self) -> int:
            ...
        @property
        def progress(self) -> typing.Any:
            """
            The set_progress setting: False, True or the callable.
            """
        @property
        def solver_type(self) -> str:
            ...
        @property
        def timings(self) -> dict[str, float]:
            """
            Milliseconds per stage of the last solve (of the build before any).
            """
        @property
        def trans_sym_flag(self) -> int:
            ...
    @staticmethod
    def _cheapest_depth(poly_ord: typing.SupportsInt | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _cheapest_depth_for(poly_ord: typing.SupportsInt | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], m2l_compression: typing.SupportsFloat | typing.SupportsIndex | None = None, kernel: str | None = None, *, gradient: bool = False, near_regions: bool = True) -> int:
        ...
    @staticmethod
    def _cheapest_settings(poly_ord: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, typing.Any]:
        """
        _cheapest_settings(poly_ord, tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the model's cheapest (Depth, m2l_compression or None) at this poly_ord for tol; kernel as for _fmm_settings (None: full tables, the Depth of _cheapest_depth); errors and gradient as for _fmm_settings.
        """
    @staticmethod
    def _cube_around(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> tuple[list, float]:
        ...
    @staticmethod
    def _depth_rule(n_targets: typing.SupportsInt | typing.SupportsIndex) -> int:
        ...
    @staticmethod
    def _fmm_error_table() -> list[float]:
        """
        _fmm_error_table(): the model's errors at poly_ord 1, 2, ... for user kernels.
        """
    @staticmethod
    def _fmm_settings(tol: typing.SupportsFloat | typing.SupportsIndex, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, kernel: str | None = None, errors: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None, *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _fmm_settings(tol, n_targets, n_sources, kernel=None, errors=None, *, gradient=False): the tolerance model's (poly_ord, Depth, m2l_compression or None); kernel: a catalogue name whose tables the model may compress and whose near-field pair costs it counts (None: full tables, 1/r's costs); errors: the table to read (_model_errors; None: _fmm_error_table); gradient: near-field pairs cost what they do with their gradient (as for a plan built with gradient=True; tol is not divided).
        """
    @staticmethod
    def _paired_m2l_compression(poly_ord: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        _paired_m2l_compression(poly_ord): the eps the tolerance model pairs with poly_ord, or None.
        """
    def __init__(self) -> None:
        """
        A new object with the default settings (see the class docstring).
        """
    def __repr__(self) -> str:
        ...
    def _add_exact(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def _boxes_per_side(self) -> int:
        ...
    def _error_grows_with_depth(self) -> bool:
        """
        _error_grows_with_depth(): whether the model's error grows with the Depth for this engine's kernel (1-D, kernels like 1/r), so that _settings_on_points chooses.
        """
    def _m2l_factorisation(self, eps: typing.SupportsFloat | typing.SupportsIndex, symmetric: bool = True, level: typing.SupportsInt | typing.SupportsIndex = 2) -> dict:
        """
        _m2l_factorisation(eps, symmetric=True, level=2): builds and compresses the offset table of this engine's poly_ord and kernel at `level` of the unit cube and returns the CPU seconds of its steps (dict: table = every slot's kernel values, gram, eigen, small; total = what a solve pays for the table, with the symmetries only the representatives' kernel values) with the rank and the number of slots whose products were formed; symmetric=False forms every slot's own products. For the benchmarks.
        """
    def _memory_estimate(self, n_targets: typing.SupportsInt | typing.SupportsIndex, n_sources: typing.SupportsInt | typing.SupportsIndex, weighted: bool = True) -> typing.Any:
        ...
    def _model_errors(self, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> list[float]:
        """
        _model_errors(targets, sources): the model's errors at poly_ord 1, 2, ... for this engine's kernel on these points (a catalogue kernel's own table, read at its length over the bounding cube's edge; _fmm_error_table for a user kernel).
        """
    def _model_errors_for_edge(self, edge: typing.SupportsFloat | typing.SupportsIndex) -> list[float]:
        """
        _model_errors_for_edge(edge): _model_errors for points whose bounding cube has this edge (not finite: the worst rows).
        """
    def _settings_on_points(self, tol: typing.SupportsFloat | typing.SupportsIndex, targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sources: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], *, gradient: bool = False) -> tuple[int, int, typing.Any]:
        """
        _settings_on_points(tol, targets, sources, *, gradient=False): the (poly_ord, Depth, m2l_compression or None) a solve with this tolerance takes on these points where the model's error grows with the Depth (1-D, kernels like 1/r), chosen together on the occupied boxes; gradient: held to tol / the gradient loss, as a gradient plan.
        """
    def check_blas(self) -> bool:
        """
        Always False: no BLAS is used.
        """
    def far_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> list:
        """
        far_boxes(boxes) -> list of uint64 arrays, one per level: the boxes (ascending) whose multipole expansions the far field of these finest boxes reads in "fmm" (their interaction lists and those of their ancestors), on the grid of finest_boxes. With an "fmm" plan's upward(weights), those boxes of each level are all that evaluate_targets needs for targets in these boxes.
        """
    def finest_boxes(self, points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        finest_boxes(points) -> uint64 array: the linear index (last axis fastest) of the finest box of each point, shape (n, dim), on the grid that "tree" and "fmm" use with the given bounding cube and Depth (all 0 when that grid has a single box). Raises ValueError without set_bounding_cube and a Depth >= 1, or for a point outside the cube.
        """
    def near_boxes(self, boxes: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], /) -> numpy.typing.NDArray[numpy.uint64]:
        """
        near_boxes(boxes) -> uint64 array: the finest boxes (ascending) whose sources the near field of these finest boxes reads, on the grid of finest_boxes.
        """
    def plan(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /, *, keep_tables: bool = True, gradient: bool = False) -> vornf3.Plan:
        """
        plan(target, source, *, keep_tables=True, gradient=False): the set-up of a solve over these points with the current settings and kernel, kept for many weight vectors (see the plan class). keep_tables=False keeps no kernel tables (M2L offset tables, near-field values): each evaluation makes them as a solve does, with the same bits. That saves their memory where a plan is evaluated once or its points are split among processes. gradient=True: with a tolerance (set_tolerance), "fmm" takes settings that hold the gradient (solve's grad) to it, chosen for tol / 30 (_core._GRADIENT_LOSS) since a gradient is about that much less accurate than the sums (ValueError where the model does not reach that far); without it the settings hold the sums, and asking such a plan for a gradient gives a RuntimeWarning. No effect on other solvers or without a tolerance.
        """
    def set_Depth(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_Depth(value: int): box levels of "tree" and "fmm"; 0 or less (default -1): trunc(ln N / dim) + 1, chosen at the next solve and kept. Depth > 31 makes a solve raise ValueError.
        """
    def set_bounding_cube(self, origin: typing.Any, length: typing.Any = None, /) -> None:
        """
        set_bounding_cube(origin, length): "nrnmm", "tree" and "fmm" cut this cube (lowest corner origin, a sequence of dim numbers, and edge length, converted to the class's dtype) into boxes instead of the cube around the points. Solves over parts of one problem (targets split between processes) then share one box grid and give each target the bits of the whole solve with the same cube and Depth. A solve with a point outside the cube raises ValueError. set_bounding_cube(None) returns to the cube computed from the points (the default). Raises ValueError for an origin of the wrong length, a non-finite origin or an edge that is not finite and positive.
        """
    def set_exclude_self(self, value: bool, /) -> None:
        """
        set_exclude_self(value: bool): True leaves out pairs with x == y (every coordinate equal) from every sum, for any kernel and solver; default False.
        """
    def set_fn1(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn1(f): the kernel becomes K(x, y) = f(x - y), where f receives one list of 3 floats (the difference formed in float32) and returns a number. None empties the kernel (a later solve raises RuntimeError). f is called once per evaluation with the GIL held. Raises TypeError if f is neither callable nor None.
        """
    def set_fn1_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn1_batch(f): K(x, y) = f(x - y) evaluated for many pairs per call: f receives a (k, dim) array of differences and returns k values.
        """
    def set_fn1_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn1_compiled(f): K(x, y) = f(x - y) for a numba cfunc or ctypes function pointer of signature double f(double d0, ...) or void f(const double* d, int64 k, double* out); runs without the GIL.
        """
    def set_fn2(self, f: collections.abc.Callable | None, /) -> None:
        """
        set_fn2(f): the kernel becomes K(x, y) = f(x, y), where f receives the target point, then the source point, each a list of 3 floats, and returns a number. None empties the kernel. Keep trans_sym_flag 0 unless f depends on x - y only. Raises TypeError if f is neither callable nor None.
        """
    def set_fn2_batch(self, f: collections.abc.Callable, /) -> None:
        """
        set_fn2_batch(f): K(x, y) = f(x, y) evaluated for many pairs per call: f receives two (k, dim) arrays (targets, sources) and returns k values.
        """
    def set_fn2_compiled(self, f: typing.Any, /) -> None:
        """
        set_fn2_compiled(f): K(x, y) = f(x, y) for a numba cfunc or ctypes function pointer of signature double f(double x0, ..., double y0, ...) or void f(const double* x, const double* y, int64 k, double* out).
        """
    def set_kernel(self, name: str, **kwargs) -> None:
        """
        set_kernel(name, **parameters): a kernel compiled into the engine, e.g. set_kernel("gaussian", scale=0.1). Names: laplace (1/r, the default), log, gaussian, exponential, matern32, matern52, cauchy (parameter scale), multiquadric, inverse_multiquadric (parameter c), yukawa (parameter kappa), thin_plate. It replaces a kernel installed with set_fn1/set_fn2 (and they replace it); set_kernel("laplace") restores the default 1/r. Raises ValueError for an unknown name, a parameter the kernel does not take or a value that is not finite and positive, TypeError for a value that is not a real number; the kernel is then left as it was.
        """
    def set_m2l_compression(self, eps: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_m2l_compression(eps): "fmm" with trans_sym_flag 1 and a catalogue kernel (set_kernel) replaces each level's multipole-to-local matrices K_s by U C_s U^T, U the leading singular vectors of all of them (singular values down to eps times the largest), C_s small: each translation costs rank^2 instead of ((p + 1)^dim)^2, for a factorisation per plan or solve (one for all levels of 1/r). The sums then differ from the uncompressed ones by a small multiple of eps times sum_j |K w_j|; they still have the same bits for any thread count, and plans keep the compressed tables. It pays at high poly_ord (6 and more in 3-D) and with plans evaluated again. A kernel other than laplace is factorised level by level, and a level is compressed only where the rest of its factorisation and the compressed pass cost less than the full pass over its box pairs; a level left full keeps one offset's matrix per symmetry class (plan.m2l_ranks is 0 there). With compression, M2M and L2L apply their transfer weights one axis at a time (far fewer multiply-adds at high poly_ord; the sums move by rounding only). Below 1e-11 (the factorisation's accuracy) and for user kernels the tables stay full; other solvers and trans_sym_flag 0 ignore it. set_m2l_compression(None) or 0 switches it off (the default); with set_tolerance the model then chooses. An eps set here is used with a tolerance as well (the model then chooses poly_ord and Depth only). Raises ValueError unless 0 <= eps < 1.
        """
    def set_near_regions(self, value: bool | None, /) -> None:
        """
        set_near_regions(value): whether "fmm" looks for near regions (see near_regions_used): None (the default) with a tolerance only, True with any settings (poly_ord, Depth and compression as given; each region's Depth from the tolerance model), False never. Python callables never take them.
        """
    def set_nrn_N(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nrn_N(value: int): boxes per side of the "nrnmm" grid; 0 or less (default -1): chosen from the number of sources at the next solve and kept. TypeError for a float or a value outside 32-bit int.
        """
    def set_nthreads(self, n: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_nthreads(n): threads every solve (and plan built) by this object may use; 0 (the default) leaves it to OMP_NUM_THREADS. Results do not depend on it.
        """
    def set_poly_ord(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_poly_ord(value: int): Chebyshev order p of "nrnmm", "tree" and "fmm", (p + 1)^dim nodes per box; default 1. Higher is more accurate and slower. A negative value makes those solvers raise ValueError.
        """
    def set_progress(self, value: typing.Any, /) -> None:
        """
        set_progress(value): how this object's solves (and the plans it builds) report progress. False or None (the default): not at all. A callable f(phase, done, total) is called with the GIL held, on the thread that solves, when a phase begins and ends and at most every 20 ms in between: phase is a name ("P2M", "M2L", "P2P", ...), done counts the phase's items so far (boxes or targets), total is the phase's count, or 0 for a phase that does not count items. An exception raised by f stops the solve and reaches the caller; ans is then unchanged. True: a tqdm bar per phase, closed when the solve ends (without tqdm installed, a warning once and no bars). Results do not depend on it. TypeError for any other value.
        """
    def set_solver_type(self, solver: str, /) -> None:
        """
        set_solver_type(solver: str): "exact" (default), "exact_matvec", "nrnmm", "tree" or "fmm". Any text is accepted here; an unknown keyword ends the process when solve runs.
        """
    def set_tolerance(self, tol: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        """
        set_tolerance(tol): "fmm" picks poly_ord and Depth from the tolerance model at every solve: the cheapest settings whose measured error (max |ans - exact| / max |exact| on uniform data, times a safety factor of 4) is within tol. A catalogue kernel has its own measured errors, read at the ratio of its length (scale or c; 1 / kappa for yukawa) to the edge of the points' bounding cube: the sharper the kernel on the boxes, the larger its error at a poly_ord. User kernels use one table for all (_fmm_error_table). With a catalogue kernel it also decides whether to compress the M2L tables (set_m2l_compression) and to which eps: one paired with the poly_ord so that the compression's error stays below the interpolation error, where the model (the factorisation included: once for laplace, at every level for other kernels) finds it cheaper; an eps given with set_m2l_compression is used instead. poly_ord and Depth keep their values for when it is switched off with set_tolerance(None) or 0; poly_ord_used, Depth_used and m2l_compression_used tell what the last solve used. The other solvers ignore it. Raises ValueError for a negative or non-finite tol, or one below what the model reaches in this class with any kernel (1/r in 3-D float64 reaches about 2e-13, with poly_ord up to 14; user kernels follow _fmm_error_table); a solve raises ValueError for one its kernel cannot reach on its points (use "exact").
        """
    def set_trans_sym_flag(self, value: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        set_trans_sym_flag(value: int): 1 lets "fmm" compute its multipole-to-local matrices once per level and offset, valid when K depends on x - y only (every compiled kernel, set_fn1); any other value (default 0): per box pair.
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /) -> None:
        """
        Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].
        
        target: (N, 3) array; source_weight: (M,) array; source: (M, 3) array; all converted to float32 if needed (any layout, lists accepted); C-contiguous float32 arrays are read in place, so do not modify them from another thread during the solve.
        ans: (N,) writable NumPy floating-point array, overwritten with the result (written through its strides, converted to its dtype). Returns None.
        
        Raises RuntimeError for wrong shapes (first failure reported: "target shape must be 2 but 1", ...), for an empty kernel (set_fn1(None)) and when this object is already solving; TypeError for a wrong number or kind of arguments and an ans that is not a NumPy floating-point array; ValueError for a read-only ans and, in "nrnmm", "tree" and "fmm", for non-finite points or weights or a negative poly_ord; MemoryError, before allocating, when the solve needs more memory than the process can get; KeyboardInterrupt on Ctrl-C. ans is unchanged when anything is raised. An exception raised by a Python kernel or by the progress callable (set_progress) reaches the caller unchanged.
        
        Ends the process (exit status 1, one line on stderr; cannot be caught) when the solver keyword is not one of "exact", "exact_matvec", "nrnmm", "tree", "fmm".
        """
    @typing.overload
    def solve(self, target: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ans: typing.Any, /) -> None:
        """
        Unweighted sum: ans[i] = sum_j K(target[i], source[j]). Arrays, result and errors as in the weighted form.
        """
    @property
    def Depth(self) -> int:
        """
        The Depth setting (default -1: chosen by the next "tree"/"fmm" solve, which stores its choice here).
        """
    @property
    def Depth_used(self) -> int:
        """
        Levels the last "tree" or "fmm" solve used (0 before any): Depth, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def bounding_cube(self) -> typing.Any:
        """
        (origin, length) as given to set_bounding_cube, or None (the default: the cube around the points of each solve).
        """
    @property
    def exclude_self(self) -> bool:
        """
        True after set_exclude_self(True): pairs with x == y (every coordinate) are left out of every sum, for any kernel and solver.
        """
    @property
    def far_pairs_used(self) -> int:
        """
        The far pairs of the last "fmm" solve summed directly (0 before any, and without a tolerance): pairs of well-separated finest boxes holding so few points that the tolerance model found their direct sum cheaper than the M2L product that would carry it (near regions' grids counted too).
        """
    @property
    def kernel(self) -> str | None:
        """
        The kernel's name: "laplace" (the default), another set_kernel name, "python" after set_fn1/set_fn2, "compiled" after set_fn1_compiled/set_fn2_compiled, "python_batch" after set_fn1_batch/set_fn2_batch, None after set_fn1(None).
        """
    @property
    def m2l_compression(self) -> typing.Any:
        """
        The set_m2l_compression setting, or None (the default: off).
        """
    @property
    def m2l_compression_used(self) -> typing.Any:
        """
        The eps the M2L tables of the last "fmm" solve were compressed to (set_m2l_compression, or the tolerance model's choice), or None when compression did not apply (off, another solver, trans_sym_flag 0, a user kernel, eps below the floor) or before any solve. Where no rank below the node count reaches eps a level's table stays full (a plan's m2l_ranks tells).
        """
    @property
    def near_regions(self) -> typing.Any:
        """
        The set_near_regions setting, or None (the default: with a tolerance only).
        """
    @property
    def near_regions_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without a tolerance unless set_near_regions(True)): finest boxes of clustered points (a blob much smaller than the boxes) whose targets took the sources of the heavily loaded boxes around them from an "fmm" solve of their own, on a grid fitted to those points, where the tolerance model found that cheaper than their direct sum (regions inside regions counted too).
        """
    @property
    def near_regions_with_far_field_used(self) -> int:
        """
        Of near_regions_with_surroundings_used, the regions whose cube lies inside their targets' box and that took their targets' far field as well: the box's local expansion at the nodes of their cube, carried down their own grid, in place of the outer grid's L2P for those targets.
        """
    @property
    def near_regions_with_surroundings_used(self) -> int:
        """
        The near regions of the last "fmm" solve (0 before any, and without near regions) whose targets, all in one finest box, took the sources around the cluster (the box's lightly loaded neighbours and the points outside the cluster's core) through the region's local expansions where those lie apart, and directly only near them, instead of their whole direct sum.
        """
    @property
    def nrn_N(self) -> int:
        """
        The nrn_N setting (default -1: chosen by the next "nrnmm" solve, which stores its choice here).
        """
    @property
    def nrn_N_used(self) -> int:
        """
        Boxes per side the last "nrnmm" solve used (0 before any): nrn_N, or fewer when the cloud is too small or too large for that many boxes (1: summed directly).
        """
    @property
    def nthreads(self) -> int:
        """
        The set_nthreads setting (default 0: OpenMP's choice).
        """
    @property
    def poly_ord(self) -> int:
        """
        The Chebyshev order set by set_poly_ord (default 1).
        """
    @property
    def poly_ord_used(self) -> int:
        """
        The poly_ord of the last "tree" or "fmm" solve (0 before any): poly_ord, or the tolerance model's choice.
        """
    @property
    def progress(self) -> typing.Any:
        """
        The set_progress setting: False (the default), True or the callable.
        """
    @property
    def solver_type(self) -> str:
        """
        The solver keyword set by set_solver_type (default "exact").
        """
    @property
    def targets_beside_regions_used(self) -> int:
        """
        The targets of the last "fmm" solve (0 before any, and without near regions) that lie beside a near region, outside its cluster's core (the targets of a box beside a blob, a blob's own outermost points), and took the region's sources from its multipoles, walking its grid, instead of summing them directly.
        """
    @property
    def timings(self) -> dict[str, float]:
        """
        The engine's timing table as a new dict: stage name -> whole milliseconds, summed over the solves of this object (for example "total time(fmm)" for the last weighted solve). Empty before the first solve.
        """
    @property
    def tolerance(self) -> typing.Any:
        """
        The set_tolerance setting, or None (the default: off).
        """
    @property
    def trans_sym_flag(self) -> int:
        """
        The trans_sym_flag setting (default 0).
        """
def _instruction_set() -> str:
    """
    The instruction set of the hot loops in this process: "baseline", "avx2", "avx512" (a portable build; the best the CPU runs, lowered by the environment variable VORN_ISA when the module loads) or "native" (a VORN_NATIVE build).
    """
_GRADIENT_LOSS: float = 30.0
_TOLERANCE_SAFETY: float = 4.0
