// Transport: ship from warehouses to customers at least cost.
int nWarehouses = ...;
int nCustomers = ...;
range Warehouses = 1..nWarehouses;
range Customers = 1..nCustomers;

float supply[Warehouses] = ...;
float demand[Customers] = ...;
float cost[Warehouses][Customers] = ...;

dvar float+ ship[Warehouses][Customers];

minimize sum(w in Warehouses, c in Customers) cost[w][c] * ship[w][c];

subject to {
  forall(w in Warehouses)
    sum(c in Customers) ship[w][c] <= supply[w];
  forall(c in Customers)
    sum(w in Warehouses) ship[w][c] >= demand[c];
}
