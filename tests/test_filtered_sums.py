"""Sums filtered on a field of their tuple-set iterator (`a.src == n`) select
members through a grouping built once per filter; with the compiled roads off, the
generator tests the filter member by member. Both must give the same script
and the same errors, with the debug trace on or off."""

import pytest

from build_roads import assert_same_every_way

STRING_ARCS = """
tuple Arc { string src; string dst; float cost; }
{string} Nodes = ...;
{Arc} Arcs = ...;
string first = ...;
dvar float+ f[Arcs];
minimize sum(a in Arcs) a.cost * f[a];
subject to {
  forall(n in Nodes)
    sum(a in Arcs: a.src == n) f[a] - sum(a in Arcs: n == a.dst) f[a] >= 0;
  sum(a in Arcs: a.src == first) f[a] >= 2;
}
"""
STRING_DATA = """
Nodes = {"s", "a", "b", "t", "lonely"};
Arcs = {<"s", "a", 1.0>, <"a", "b", 2.0>, <"s", "b", 4.0>, <"b", "t", 1.0>, <"a", "t", 3.0>};
first = "s";
"""

NUMBER_ARCS = """
tuple Arc { int src; float dst; float cost; }
{int} Nodes = ...;
{Arc} Arcs = ...;
int k = ...;
dvar float+ f[Arcs];
minimize sum(a in Arcs) a.cost * f[a];
subject to {
  forall(n in Nodes)
    sum(a in Arcs: a.dst == n) f[a] + sum(a in Arcs: a.src == k) f[a] >= n;
}
"""
NUMBER_DATA = """
Nodes = {1, 2, 3};
k = 2;
Arcs = {<1, 2.0, 1.0>, <2, 3.0, 2.0>, <2, 1.0, 4.0>, <3, 3.5, 1.0>};
"""

SHADOWED = """
tuple Arc { string src; string dst; }
{Arc} Arcs = ...;
{string} Nodes = ...;
dvar float+ f[Arcs];
minimize sum(a in Arcs) f[a];
subject to {
  forall(a in Nodes) sum(b in Arcs: b.src == a) f[b] >= 1;
  forall(n in Nodes) sum(a in Arcs: a.src == n) (f[a] + 1) >= 1;
}
"""
SHADOWED_DATA = """
Arcs = {<"x", "y">, <"y", "x">, <"x", "x">};
Nodes = {"x", "y"};
"""


@pytest.mark.parametrize("road", ["script", "problem"])
@pytest.mark.parametrize(
    "model, data",
    [(STRING_ARCS, STRING_DATA),
     (NUMBER_ARCS, NUMBER_DATA),
     (SHADOWED, SHADOWED_DATA)],
    ids=["texts", "numbers", "shadowed"],
)
def test_grouped_selection_matches_member_by_member(model, data, road):
    built = assert_same_every_way(model, data, road)
    assert not built.startswith("error"), built


def test_failing_other_side_fails_alike():
    data = STRING_DATA.replace('first = "s";', "")
    assert assert_same_every_way(STRING_ARCS, data, "problem").startswith("error")
