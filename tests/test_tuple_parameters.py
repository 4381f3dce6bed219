"""A parameter of a tuple type (`Node s = <0,0>;`, or from the data) equals the tuple it
holds: beside a set member, a tuple field, another tuple parameter, in forall and sum
filters, in membership tests and conditionals, with fields of numbers or texts. A filter
over data and tuple parameters is decided from the data on every road.

Every optimum is worked out by hand in the comment beside it."""

import math

import pytest

from script_roads import road, solve_on  # noqa: F401  (road is a fixture)

NODES = "tuple Node { int x; int y; }\n{Node} Nodes = {<0,0>, <1,0>, <2,0>};\n"
EDGES = ("tuple Edge { Node a; Node b; }\n"
         "{Edge} Edges = {<<0,0>,<1,0>>, <<1,0>,<2,0>>, <<0,0>,<2,0>>};\n")

# (name, model, data, optimum)
CASES = [
    # only f[<0,0>] is held at 0: 1 + 1
    ("forall filter ==", NODES + "Node s = <0,0>;\ndvar float f[Nodes] in 0..1;\nmaximize sum(i in Nodes) f[i];\n"
     "subject to { forall (i in Nodes : i == s) f[i] == 0; }", "", 2),
    # all but f[<0,0>] held at 0
    ("forall filter !=", NODES + "Node s = <0,0>;\ndvar float f[Nodes] in 0..1;\nmaximize sum(i in Nodes) f[i];\n"
     "subject to { forall (i in Nodes : i != s) f[i] == 0; }", "", 1),
    # s from the data is <1,0>: only f[<1,0>] is free
    ("tuple parameter from the data", NODES.replace("{<0,0>, <1,0>, <2,0>}", "...")
     + "Node s = ...;\ndvar float f[Nodes] in 0..1;\nmaximize sum(i in Nodes) f[i];\n"
     "subject to { forall (i in Nodes : i != s) f[i] == 0; }",
     "Nodes = {<0,0>, <1,0>, <2,0>};\ns = <1,0>;\n", 1),
    # sum filters in the objective: the two others at 1, and 10 * f[<0,0>]
    ("sum filters", NODES + "Node s = <0,0>;\ndvar float f[Nodes] in 0..1;\n"
     "maximize sum(i in Nodes : i != s) f[i] + 10 * sum(i in Nodes : i == s) f[i];\n"
     "subject to { sum(i in Nodes : i != s) f[i] <= 1.5; }", "", 11.5),
    # two edges start at <0,0> and are held at 0
    ("tuple field ==", NODES + EDGES + "Node s = <0,0>;\ndvar float f[Edges] in 0..1;\n"
     "maximize sum(e in Edges) f[e];\nsubject to { forall (e in Edges : e.a == s) f[e] == 0; }", "", 1),
    ("tuple field !=", NODES + EDGES + "Node s = <0,0>;\ndvar float f[Edges] in 0..1;\n"
     "maximize sum(e in Edges) f[e];\nsubject to { forall (e in Edges : e.a != s) f[e] == 0; }", "", 2),
    # a tuple of tuples, inline and from the data: the two named edges are held at 0
    ("tuple of tuples", NODES + EDGES + "Edge s = <<0,0>,<1,0>>;\nEdge t = ...;\ndvar float f[Edges] in 0..1;\n"
     "maximize sum(e in Edges) f[e];\nsubject to { forall (e in Edges : e == s || e == t) f[e] == 0; }",
     "t = <<1,0>,<2,0>>;\n", 1),
    # s is a member, t is not: only f[1] is held at 0
    ("membership", NODES + "Node s = <0,0>;\nNode t = <5,0>;\ndvar float f[1..2] in 0..1;\n"
     "maximize sum(k in 1..2) f[k];\n"
     "subject to { forall (k in 1..1 : s in Nodes) f[k] == 0; forall (k in 2..2 : t in Nodes) f[k] == 0; }", "", 1),
    # text fields: only f[<"a",1>] is free
    ("text fields", "tuple City { string name; int k; }\n{City} Cs = {<\"a\",1>, <\"b\",2>, <\"c\",3>};\n"
     "City s = <\"a\",1>;\ndvar float f[Cs] in 0..1;\nmaximize sum(i in Cs) f[i];\n"
     "subject to { forall (i in Cs : i != s) f[i] == 0; }", "", 1),
    # an element of a tuple array: g is free only at <1,0>; 5 from the conditional at s, 2
    # from the truth values of i != arr[1]
    ("tuple array element, conditional, truth value", NODES + "{int} K = {1,2};\n"
     "Node arr[K] = [<1,0>, <5,5>];\nNode s = <0,0>;\ndvar float g[Nodes] in 0..1;\n"
     "maximize sum(i in Nodes) g[i] + sum(i in Nodes) ((i == s) ? 5 : 0) + sum(i in Nodes) (i != arr[1]);\n"
     "subject to { forall (i in Nodes : i != arr[1]) g[i] == 0; }", "", 1 + 5 + 2),
]


@pytest.mark.parametrize("name, model, data, optimum", CASES, ids=[c[0] for c in CASES])
def test_a_tuple_parameter_equals_the_tuple_it_holds(tmp_path, capsys, road, name, model, data, optimum):
    result = solve_on(road, tmp_path, model, data)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-6)


# A shortest path from s to t as a flow of one unit: every node but s balances its flow,
# t keeps one unit. The diagonal <0,0> -> <3,3> (3 * sqrt(2)) and then <3,3> -> <3,5> (2)
# is shortest; the ways along the edges of the box and the arc back into s are longer.
SHORTEST_PATH = """tuple Node { int x; int y; }
tuple Arc { Node tail; Node head; float len; }
{Node} Nodes = ...;
{Arc} Arcs = ...;
Node s = ...;
Node t = <3,5>;
dvar float+ use[Arcs];
minimize sum(a in Arcs) a.len * use[a];
subject to {
  forall (i in Nodes : i != s)
    sum(a in Arcs : a.head == i) use[a] - sum(a in Arcs : a.tail == i) use[a] == ((i == t) ? 1 : 0);
}
"""
# each arc's length is the distance between its ends (sqrt(2) = 1.4142135623730951 a diagonal step)
SHORTEST_PATH_DATA = """Nodes = {<0,0>, <1,1>, <2,2>, <3,3>, <3,4>, <3,5>, <3,0>, <0,5>};
Arcs = {<<0,0>,<1,1>,1.4142135623730951>, <<1,1>,<2,2>,1.4142135623730951>, <<2,2>,<3,3>,1.4142135623730951>,
        <<3,3>,<3,4>,1>, <<3,4>,<3,5>,1>, <<0,0>,<3,0>,3>, <<3,0>,<3,3>,3>, <<0,0>,<0,5>,5>, <<0,5>,<3,5>,3>,
        <<3,5>,<0,0>,5.830951894845301>};
s = <0,0>;
"""


def test_shortest_path_with_a_tuple_source(tmp_path, capsys, road):
    result = solve_on(road, tmp_path, SHORTEST_PATH, SHORTEST_PATH_DATA)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(2 + 3 * math.sqrt(2), abs=1e-6)
