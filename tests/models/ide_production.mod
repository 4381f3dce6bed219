int nProducts = ...;
range Products = 1..nProducts;
float profit[Products] = ...;
float usage[Products] = ...;
float capacity = ...;

dvar float+ make[Products];

maximize sum(p in Products) profit[p] * make[p];

subject to {
  cap: sum(p in Products) usage[p] * make[p] <= capacity;
  forall(p in Products)
    make[p] <= 10;
}
