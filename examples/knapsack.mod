// Knapsack: the most valuable selection of items within the weight limit.
int nItems = ...;
range Items = 1..nItems;
float value[Items] = ...;
float weight[Items] = ...;
float capacity = ...;

dvar boolean take[Items];

maximize sum(i in Items) value[i] * take[i];

subject to {
  sum(i in Items) weight[i] * take[i] <= capacity;
}
