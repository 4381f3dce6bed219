# The SciPy/HiGHS script's solve of a MIP, checked, and the decision of a model whose big-M
# rows rest on BIG_M_DEFAULT, a bound the model does not give. The script carries this
# module's text as it stands (it is written into the script when the extension is built), and
# the package's own solve decides assumed rows with the same functions, so both decide alike:
# it needs numpy and SciPy alone and names nothing of the package.
import numpy as np
from types import SimpleNamespace


#: The attempts at a MIP, in order: (presolve, integrality tolerance); None keeps HiGHS's
#: default tolerances, a number sets it with the feasibility tolerances at TIGHT. Rows over
#: integer columns alone start with HiGHS's defaults (tighter ones have cost their optimum);
#: a row over a continuous column carries separations that the defaults swallow: such a
#: model runs with TIGHT tolerances. Presolve goes first (it settles an
#: infeasible model at once where a search without it can go on for minutes).
WHOLE_ATTEMPTS = ((True, None), (True, 1e-09), (False, 1e-09), (False, 1e-10))
MIXED_ATTEMPTS = ((True, 1e-09), (True, 1e-10), (False, 1e-09), (False, 1e-10))


def mip_attempts(A_ub, A_eq, integrality):
    """The attempts at a MIP whose rows are `A_ub` and `A_eq` (sparse matrices or None):
    WHOLE_ATTEMPTS when every row is over integer columns alone."""
    integer = np.asarray(integrality) != 0
    for rows in (A_ub, A_eq):
        if rows is None:
            continue
        rows = rows.tocsr()
        counts = np.diff(rows.indptr)
        whole = np.bincount(np.repeat(np.arange(counts.size), counts), weights=integer[rows.indices],
                            minlength=counts.size)
        if np.any(whole < counts):
            return MIXED_ATTEMPTS
    return WHOLE_ATTEMPTS


#: The feasibility tolerances of the later attempts and of the check of a point: far below
#: the separations of the rows, so that a big-M row is held as written.
TIGHT = {'primal_feasibility_tolerance': 1e-09, 'dual_feasibility_tolerance': 1e-09}
#: How far a checked point's objective may lie above the solver's dual bound (relative to
#: the objective's size, at least 1) and still meet it.
BOUND_TOLERANCE = 1e-06


#: HiGHS refuses a model holding a matrix value of this size or more (its option
#: large_matrix_value) as a "model error", which linprog gives the status of an infeasible
#: model: such a model is refused before the solve, in words.
LARGEST_COEFFICIENT = 1e15


def refuse_large_coefficients(*values):
    """Raises ValueError, in words naming the value and the limit, when an array of `values`
    (the stored values of a matrix) holds one of LARGEST_COEFFICIENT or more in size."""
    largest = max([float(np.abs(v).max()) for v in values if len(v)] or [0.0])
    if largest >= LARGEST_COEFFICIENT:
        raise ValueError(f'A constraint coefficient of magnitude {largest:g} is too large to solve '
                         '(the limit is 1e15).')


#: HiGHS reads a cost of this size or more as infinite (its option infinite_cost) and then
#: fixes the column at a bound, which is not the model's optimum: such an objective is
#: refused before the solve, in words.
LARGEST_COST = 1e20

#: HiGHS reads a right side or a bound of this size or more as infinite (its option
#: infinite_bound): a row `<= 1e20` or a bound `-1e20..` is then no limit at all.
SOLVER_INFINITY = 1e20


def refuse_large_costs(c):
    """Raises ValueError, in words naming the value and the limit, when the objective `c`
    holds a coefficient of LARGEST_COST or more in size."""
    largest = float(np.abs(np.asarray(c, dtype=float)).max()) if len(c) else 0.0
    if largest >= LARGEST_COST:
        raise ValueError(f'An objective coefficient of magnitude {largest:g} is too large to solve '
                         '(the limit is 1e20).')


def refuse_sides_read_as_infinite(res, b_ub, bounds, ub_activity, tolerance):
    """Raises ValueError, in words naming the value and the limit, when the answer `res`
    rests on a right side of a less-or-equal row (`b_ub`) or a bound (`bounds`, (n, 2),
    None or NaN or an infinity for an open side) of SOLVER_INFINITY or more in size that
    the solver read as no limit. Dropping such a limit relaxes the model, so a claim of
    infeasible stands and an optimum stands where it meets every such limit; an optimum
    that misses one (`ub_activity(x)` gives the rows' values at x), and a claim of
    unbounded, may be the relaxation's alone."""
    x = getattr(res, 'x', None)
    if res.status != 3 and x is None:
        return  # nothing is claimed that a dropped limit could make wrong
    rights = np.asarray(b_ub if b_ub is not None else [], dtype=float)
    sides = np.asarray(bounds, dtype=float).reshape(-1, 2) if len(bounds) else np.zeros((0, 2))
    big_rows = np.flatnonzero(np.isfinite(rights) & (rights >= SOLVER_INFINITY))
    big_lower = np.flatnonzero(np.isfinite(sides[:, 0]) & (sides[:, 0] <= -SOLVER_INFINITY))
    big_upper = np.flatnonzero(np.isfinite(sides[:, 1]) & (sides[:, 1] >= SOLVER_INFINITY))
    if not (big_rows.size or big_lower.size or big_upper.size):
        return
    # (magnitude, words) of each such limit that the answer may rest on.
    missed = []
    if res.status != 3:
        x = np.asarray(x, dtype=float)
        if big_rows.size:
            activity = np.asarray(ub_activity(x), dtype=float)[big_rows]
            missed += [(v, 'A right side') for v, a in zip(rights[big_rows], activity) if a > v * (1 + tolerance)]
        missed += [(-v, 'A variable bound') for v, a in zip(sides[big_lower, 0], x[big_lower])
                   if a < v * (1 + tolerance)]
        missed += [(v, 'A variable bound') for v, a in zip(sides[big_upper, 1], x[big_upper])
                   if a > v * (1 + tolerance)]
    else:
        missed = ([(v, 'A right side') for v in rights[big_rows]]
                  + [(-v, 'A variable bound') for v in sides[big_lower, 0]]
                  + [(v, 'A variable bound') for v in sides[big_upper, 1]])
    if missed:
        value, words = max(missed, key=lambda item: item[0])
        raise ValueError(f'{words} of magnitude {value:g} is too large to solve (the limit is 1e20).')


def out_of_memory(res):
    """Whether the solve of `res` ran out of memory (HiGHS's model status 18, which linprog's
    message gives as "HiGHS Status 18"): such a result ends the solve as it is, since
    solving again, with other settings or to decide or check its answer, needs that memory
    too."""
    return res.status == 4 and '(HiGHS Status 18:' in str(res.message)


def unbounded_or_infeasible(res):
    """Whether `res` is HiGHS's "unbounded or infeasible" (its model status 9, which linprog
    gives as an error: "HiGHS Status 9")."""
    return res.status == 4 and '(HiGHS Status 9:' in str(res.message)


def unbounded_if_feasible(res, feasible):
    """The answer to `res`, a MIP's claim of unbounded or of unbounded or infeasible, given
    `feasible`, the same MIP solved with a zero objective. A claim of unbounded says that
    the objective improves without limit along a ray of the relaxation, not that the MIP
    has a point: it is unbounded with a point, infeasible without one, and without an answer
    to that (a run that ran out of memory ends the solve) unbounded or infeasible."""
    if feasible.status == 0:
        return SimpleNamespace(status=3, success=False, x=None, fun=None, nit=res.nit, crossover_nit=None,
                               message="The problem is unbounded. (HiGHS Status 10: model_status is Unbounded; "
                                       "primal_status is Feasible)")
    if feasible.status == 2 or out_of_memory(feasible):
        return feasible
    if unbounded_or_infeasible(res):
        return res
    return SimpleNamespace(status=4, success=False, x=None, fun=None, nit=res.nit, crossover_nit=None,
                           message="The problem is unbounded or infeasible. (HiGHS Status 9: model_status is "
                                   "Primal infeasible or unbounded; primal_status is None)")


def checked_linprog(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, options, tolerance):
    """linprog (method 'highs') whose MIP answer is an optimum of the rows as written.

    A MIP is solved to a zero relative gap, first with HiGHS's default tolerances and its
    presolve (tighter tolerances have cost the optimum there). Its integer columns are then
    rounded and fixed, the continuous rest solved again with TIGHT tolerances, and every
    row checked at that point, since a binary that the solver's integrality tolerance
    leaves a little away from 0 or 1 in a wide big-M row can make a point that meets no row
    as written. The point's objective is held against the solver's dual bound. A point that
    fails, one above the bound, and a run without an answer are tried again with the next
    attempt (mip_attempts); the best checked point of the attempts is the answer, and a claim
    of infeasible stands. A claim of unbounded, and presolve's "unbounded or infeasible", are
    decided by the MIP's point (unbounded_if_feasible). A run that runs out of memory ends
    the solve: its result is the answer unless a checked point came before it. Without any
    checked point a failed check is an ERROR. `tolerance` is the relative one of the
    check of a row. An LP is solved once."""
    refuse_large_coefficients(*(rows.data for rows in (A_ub, A_eq) if rows is not None))
    refuse_large_costs(c)
    res = _checked_run(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, options, tolerance)
    refuse_sides_read_as_infinite(res, b_ub, bounds, lambda x: A_ub @ x, tolerance)
    return res


def _checked_run(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, options, tolerance):
    """The answer of checked_linprog, before the check of the limits the solver reads as
    infinite."""
    import warnings
    from scipy.optimize import OptimizeWarning, linprog

    kinds = integrality if integrality is not None and any(integrality) else None
    rights_ub = b_ub if b_ub is not None and len(b_ub) else None
    rights_eq = b_eq if b_eq is not None and len(b_eq) else None
    if kinds is None:
        return linprog(c, A_ub=A_ub, b_ub=rights_ub, A_eq=A_eq, b_eq=rights_eq, bounds=bounds, method='highs',
                       options=options)
    failure = None
    best = None
    for presolve, integrality_tolerance in mip_attempts(A_ub, A_eq, kinds):
        run = dict(options, presolve=presolve, mip_rel_gap=0.0)
        if integrality_tolerance is not None:
            run.update(TIGHT, mip_feasibility_tolerance=integrality_tolerance)
        with warnings.catch_warnings():
            # linprog warns that it hands an option it does not know to HiGHS as it stands.
            warnings.simplefilter('ignore', OptimizeWarning)
            res = linprog(c, A_ub=A_ub, b_ub=rights_ub, A_eq=A_eq, b_eq=rights_eq, bounds=bounds,
                          method='highs', integrality=kinds, options=run)
        if res.status == 3 or unbounded_or_infeasible(res):
            # HiGHS has called a MIP without any point unbounded (its relaxation is), and its
            # presolve leaves "unbounded or infeasible": the MIP's point decides.
            with warnings.catch_warnings():
                warnings.simplefilter('ignore', OptimizeWarning)
                feasible = linprog(np.zeros(len(c)), A_ub=A_ub, b_ub=rights_ub, A_eq=A_eq, b_eq=rights_eq,
                                   bounds=bounds, method='highs', integrality=kinds, options=run)
            res = unbounded_if_feasible(res, feasible)
        if out_of_memory(res):
            return best[1] if best is not None else res
        if res.status in (2, 3) and best is None:
            return res  # a claim of infeasible or unbounded stands
        if res.status != 0:
            if res.status in (2, 3):
                break  # a checked point of an earlier attempt speaks against the claim
            continue
        fixed = integers_fixed(bounds, kinds, res.x)
        with warnings.catch_warnings():
            warnings.simplefilter('ignore', OptimizeWarning)
            rest = linprog(c, A_ub=A_ub, b_ub=rights_ub, A_eq=A_eq, b_eq=rights_eq, bounds=fixed, method='highs',
                           options=dict(options, **TIGHT, disp=False, presolve=False))
        if out_of_memory(rest):
            return best[1] if best is not None else rest
        failure = (rest.message if rest.status != 0
                   else missed_row(rest.x, A_ub, b_ub, A_eq, b_eq, fixed, tolerance))
        if failure is not None:
            continue
        fun = float(np.dot(c, rest.x))
        slack = BOUND_TOLERANCE * max(1.0, abs(fun))
        if best is None or fun < best[0] - slack:
            res.x, res.fun = rest.x, fun
            best = (fun, res)
        bound = getattr(res, 'mip_dual_bound', None)
        if bound is None or not fun - bound > slack:
            break  # the point meets the solver's bound
    if best is not None:
        return best[1]
    if failure is None:
        return res
    return SimpleNamespace(status=4, success=False, x=None, fun=None, nit=res.nit, crossover_nit=None,
                           message="the solver's answer does not pass the check of the model: with its integer "
                                   f"columns rounded to whole values, {failure}; the big-M rows of logical "
                                   "constraints may be too wide for the solver's tolerances: tighter bounds on "
                                   "their variables help")


def integers_fixed(bounds, integrality, x):
    """`bounds` as a float array (None, an open side, as NaN) with every integer column
    fixed at its value in `x` rounded to a whole number."""
    fixed = np.array(bounds, dtype=float)
    integer = np.flatnonzero(np.asarray(integrality))
    fixed[integer, 0] = fixed[integer, 1] = np.round(x[integer]) + 0.0  # + 0.0: no -0.0
    return fixed


def missed_row(x, A_ub, b_ub, A_eq, b_eq, bounds, tolerance):
    """The first row or bound missed at `x` beyond `tolerance` times its magnitude (at least
    1), as a text; None when every one holds."""
    for kind, A, b in (("inequality", A_ub, b_ub), ("equality", A_eq, b_eq)):
        if A is None or b is None or not len(b):
            continue
        b = np.asarray(b, dtype=float)
        activity = A @ x
        miss = activity - b if kind == "inequality" else np.abs(activity - b)
        scale = np.maximum(1.0, np.maximum(abs(A) @ np.abs(x), np.abs(b)))
        bad = np.flatnonzero(miss > tolerance * scale)
        if bad.size:
            return f"{kind} row {int(bad[0])} is missed by {float(miss[bad[0]]):.3g}"
    scale = np.maximum(1.0, np.abs(x))
    lower = np.where(np.isnan(bounds[:, 0]), -np.inf, bounds[:, 0])
    upper = np.where(np.isnan(bounds[:, 1]), np.inf, bounds[:, 1])
    out = np.flatnonzero((x < lower - tolerance * scale) | (x > upper + tolerance * scale))
    if out.size:
        return f"column {int(out[0])} lies outside its bounds"
    return None


def assumed_bound_text(notes) -> str:
    """The one line that refuses an answer resting on the assumed big-M of `notes`, each
    note (M, names of the columns without the bound, less-or-equal row, model line or 0,
    the bound each of those columns lacks: 'lower' or 'upper'). It names every column of
    the notes with the bound it lacks."""
    lacking, every = {}, {}  # side -> names, and all names: each in the order first met
    for note in notes:
        for name, side in zip(note[1], note[4]):
            lacking.setdefault(side, {})[name] = None
            every[name] = None

    def quoted(names):
        return ", ".join(f"'{name}'" for name in names)

    needs = " and ".join(f"{'an' if side == 'upper' else 'a'} {side} bound of {quoted(names)}"
                         for side, names in lacking.items())
    lines = sorted({note[3] for note in notes if note[3]})
    where = (f"The constraint at line {', '.join(map(str, lines))}" if lines
             else "A logical constraint")
    return (f"{where} needs {needs} that the model does not give, so no answer can rest on "
            f"its big-M rows. Declare a bound for {quoted(every)} (for example 'in 0..100') or bound it "
            "with a constraint.")


class AssumedRows:
    """The less-or-equal rows whose big-M rests on BIG_M_DEFAULT, and the solves that decide a
    model without resting on them.

    Such a row reads "q <= 0 whenever its flags are set": its flags are its 0/1 columns with
    a coefficient of +-M, set where their term is largest. Without the rows the problem is a
    relaxation of the model; with them (M assumed) it is a restriction. An optimum of the
    relaxation that meets every such row where its flags are set is the model's optimum; an
    unbounded restriction, or an assignment of the restriction's integer columns whose exact
    LP (the rows whose flags are set, and no other) is unbounded, makes the model unbounded;
    an infeasible relaxation makes it infeasible. Anything else is not decided. A row that no
    point within the columns' bounds meets keeps its flag (when it has one) unset in both.

    `A_ub` has CSR arrays (`data`, `indices`, `indptr`); `make_rows(data, indices, indptr)`
    makes a matrix of the same kind from such arrays."""

    def __init__(self, notes, A_ub, b_ub, bounds, integrality, make_rows, tolerance):
        self.notes = list(notes)
        self.rows = np.asarray([note[2] for note in self.notes], dtype=np.int64)
        self.A_ub, self.b_ub = A_ub, np.asarray(b_ub, dtype=float)
        self.make_rows, self.tolerance = make_rows, tolerance
        # None (an open side) reads as NaN, which no finiteness test passes.
        self.lower = np.asarray(bounds, dtype=float)[:, 0]
        self.upper = np.asarray(bounds, dtype=float)[:, 1]
        self.integrality = np.zeros(self.lower.size) if integrality is None else np.asarray(integrality)
        self.flags = []
        for note, row in zip(self.notes, self.rows):
            cols, coefs = self.row_terms(row)
            flag = ((np.abs(coefs) == note[0]) & (self.integrality[cols] == 1)
                    & (self.lower[cols] == 0) & (self.upper[cols] == 1))
            self.flags.append((cols[flag], coefs[flag] > 0))

    def row_terms(self, row):
        lo, hi = self.A_ub.indptr[row], self.A_ub.indptr[row + 1]
        return self.A_ub.indices[lo:hi], self.A_ub.data[lo:hi]

    def with_unset_flags(self, bounds):
        """`bounds` with the flag of every one-flag row that cannot hold within the bounds
        (its least value with the flag set exceeds its right side) held unset."""
        out = np.array(bounds, dtype=float)
        for (flag_cols, set_value), row in zip(self.flags, self.rows):
            if flag_cols.size != 1:
                continue
            cols, coefs = self.row_terms(row)
            rest = cols != flag_cols[0]
            ends = np.where(coefs[rest] > 0, self.lower[cols[rest]], self.upper[cols[rest]])
            least = float(np.sum(coefs[rest] * ends)) + max(float(coefs[~rest][0]), 0.0)
            if np.all(np.isfinite(ends)) and least > self.b_ub[row] + 1e-9 * max(1.0, abs(least)):
                out[flag_cols[0], :] = 0.0 if set_value[0] else 1.0
        return out

    def binding(self, x):
        """Per row: whether every flag of the row is set at `x`."""
        return np.asarray([bool(np.all(np.round(x[cols]) == set_value)) for cols, set_value in self.flags],
                          dtype=bool)

    def missed(self, x):
        """The notes of the rows that bind at `x` and do not hold there."""
        out = []
        for note, row, binds in zip(self.notes, self.rows, self.binding(x)):
            if not binds:
                continue
            cols, coefs = self.row_terms(row)
            terms = coefs * x[cols]
            scale = max(1.0, float(np.abs(terms).sum()), abs(float(self.b_ub[row])))
            if float(terms.sum()) - float(self.b_ub[row]) > self.tolerance * scale:
                out.append(note)
        return out

    def without(self, drop):
        """(A_ub, b_ub) without the rows of the mask `drop` (over all rows)."""
        keep = ~drop
        counts = np.diff(self.A_ub.indptr)
        entries = np.repeat(keep, counts)
        indptr = np.concatenate(([0], np.cumsum(counts[keep]))).astype(self.A_ub.indptr.dtype)
        rows = self.make_rows(self.A_ub.data[entries], self.A_ub.indices[entries], indptr)
        return (rows if keep.any() else None), self.b_ub[keep]

    def mask(self, rows):
        out = np.zeros(self.b_ub.size, dtype=bool)
        out[rows] = True
        return out


def solve_deciding_assumed_rows(solve, A_ub, b_ub, bounds, integrality, notes, make_rows, tolerance):
    """`solve(A_ub, b_ub, bounds, integrality)` for a problem whose rows `notes` rest on an
    assumed big-M: a result that does not rest on them (see `AssumedRows`), or an ERROR
    result whose message asks for the missing bound. `tolerance` is the relative one of the
    check that a row holds."""
    rows = AssumedRows(notes, A_ub, b_ub, bounds, integrality, make_rows, tolerance)
    bounds = rows.with_unset_flags(bounds)
    relaxed = solve(*rows.without(rows.mask(rows.rows)), bounds, integrality)
    if relaxed.status == 2 or (relaxed.status == 0 and not rows.missed(relaxed.x)) or out_of_memory(relaxed):
        return relaxed
    restricted = solve(A_ub, rows.b_ub, bounds, integrality)
    if restricted.status == 3 or out_of_memory(restricted):
        return restricted
    if restricted.status == 0 and integrality is not None:
        # The restriction's integer columns fixed, the rows that do not bind there left out:
        # the model itself at that assignment.
        x = restricted.x
        fixed = integers_fixed(bounds, integrality, x)
        idle = rows.mask(rows.rows[~rows.binding(x)])
        exact = solve(*rows.without(idle), fixed, None)
        if exact.status == 3 or out_of_memory(exact):
            return exact
        if (exact.status == 0 and relaxed.status == 0
                and abs(exact.fun - relaxed.fun) <= 1e-9 * max(1.0, abs(relaxed.fun))):
            return exact
    text = assumed_bound_text(rows.notes)
    return SimpleNamespace(status=4, success=False, message=text, x=None, fun=None, nit=0, crossover_nit=None)
