// Production planning: meet each period's demand from production and stock.
int nbPeriods = ...;
range Periods = 1..nbPeriods;
float demand[Periods] = ...;
float prodCost[Periods] = ...;
float holdCost = ...;
float capacity = ...;
float initialStock = ...;

dvar float+ produce[Periods];
dvar float+ stock[Periods];

minimize sum(t in Periods) (prodCost[t] * produce[t] + holdCost * stock[t]);

subject to {
  forall(t in Periods)
    produce[t] <= capacity;
  forall(t in Periods: t == 1)
    stock[t] == initialStock + produce[t] - demand[t];
  forall(t in Periods: t >= 2)
    stock[t] == stock[t-1] + produce[t] - demand[t];
}
