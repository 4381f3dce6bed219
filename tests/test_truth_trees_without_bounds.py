"""And/or trees of linear comparisons required to hold, over a column without a finite bound.

The tree goes through its truth column first; only where that column's rows would rest on a
bound the model does not give, and the conjunction and disjunction rows take the tree, do
those rows lower it (an and-tree's comparisons become rows of their own). Each optimum is
worked out by hand beside its model."""

import pytest

from written_files import highs_reads, written_files
from script_roads import road, solve_on  # noqa: F401  (road is a fixture)

_HEAD = "dvar int x0 in 0..4; dvar int x1 in 1..2; dvar boolean b0; "
# An or below an and below the top or, which the disjunction rows do not take.
_TREE = "(((x1 <= 1 && b0 == 0) && (x1 >= 3 || x0 >= 1)) || (f0 >= 2.0))"

CASES = [
    # The first alternative gives at most 4 (b0 = 0); f0 >= 2 lets x0 = 4, b0 = 1: 5.
    ("or over a nested tree", _HEAD + "dvar float+ f0; maximize 1*x0 + 1*b0;\n"
     "subject to { " + _TREE + " == true; }", 5.0),
    ("literal first", _HEAD + "dvar float+ f0; maximize x0 + b0;\nsubject to { true == " + _TREE + "; }", 5.0),
    # f0 costs: x1 = 1, b0 = 0, x0 = 4, f0 = 0 (4) beats x0 = 4, b0 = 1, f0 = 2 (3).
    ("f0 in the objective", _HEAD + "dvar float+ f0; maximize x0 + b0 - f0;\n"
     "subject to { " + _TREE + " == true; }", 4.0),
    ("f0 without either bound", _HEAD + "dvar float f0; maximize x0 + b0;\nsubject to { " + _TREE + " == true; }",
     5.0),
    # x <= 3 with (x >= 1 or f >= 5): 3 at f = 0; x >= 8 with f >= 1: 9 - 1 = 8.
    ("or of and-trees holding an or", "dvar int x in 0..9; dvar float+ f; maximize x - f;\n"
     "subject to { ((x <= 3 && (x >= 1 || f >= 5)) || (x >= 8 && f >= 1)) == true; }", 8.0),
    # The least f0 is 1 (x1 = 1 and f0 >= 1), against 2 by the second alternative.
    ("least of the alternatives", "dvar int x1 in 1..2; dvar float+ f0; minimize f0;\n"
     "subject to { ((x1 <= 1 && (x1 >= 3 || f0 >= 1)) || (f0 >= 2.0)) == true; }", 1.0),
    # An and-tree over free columns: its comparisons as rows, x = 2.5 and y = 7: 4.5.
    ("and-tree over free columns", "dvar float x; dvar float y; maximize y - x;\n"
     "subject to { y <= 7; (x == 2.5 && y >= 1) == true; }", 4.5),
]


@pytest.mark.parametrize("name, model, objective", CASES, ids=[c[0] for c in CASES])
def test_the_tree_reaches_the_hand_optimum_on_every_road(tmp_path, capsys, road, name, model, objective):
    result = solve_on(road, tmp_path, model)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(objective, abs=1e-6)


@pytest.mark.parametrize("name, model, objective", CASES, ids=[c[0] for c in CASES])
def test_the_tree_reaches_the_hand_optimum_in_the_written_files(tmp_path, name, model, objective):
    for path in written_files(tmp_path, model).values():
        assert highs_reads(path) == ("Optimal", pytest.approx(objective, abs=1e-6))
