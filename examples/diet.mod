// Diet: the cheapest mix of foods that meets every nutrient requirement.
{string} Foods = ...;
{string} Nutrients = ...;

float cost[Foods] = ...;
float minAmount[Nutrients] = ...;
float content[Nutrients][Foods] = ...;
float maxServings = ...;

dvar float+ servings[Foods];

minimize sum(f in Foods) cost[f] * servings[f];

subject to {
  forall(n in Nutrients)
    sum(f in Foods) content[n][f] * servings[f] >= minAmount[n];
  forall(f in Foods)
    servings[f] <= maxServings;
}
