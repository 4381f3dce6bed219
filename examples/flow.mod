// Minimum-cost flow over a network given as a set of arc tuples.
tuple Arc {
  string src;
  string dst;
  float cost;
  float capacity;
}
{string} Nodes = ...;
{Arc} Arcs = ...;
float netSupply[Nodes] = ...;

dvar float+ flow[Arcs];

minimize sum(a in Arcs) a.cost * flow[a];

subject to {
  forall(n in Nodes)
    sum(a in Arcs: a.src == n) flow[a] - sum(a in Arcs: a.dst == n) flow[a] == netSupply[n];
  forall(a in Arcs)
    flow[a] <= a.capacity;
}
