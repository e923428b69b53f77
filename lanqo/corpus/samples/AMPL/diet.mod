set FOOD;
set NUTR;

param cost {FOOD} > 0;
param amt {NUTR, FOOD} >= 0;
param n_min {NUTR} >= 0;

var Buy {FOOD} >= 0;

minimize Total_Cost: sum {j in FOOD} cost[j] * Buy[j];

subject to Diet {i in NUTR}:
   sum {j in FOOD} amt[i,j] * Buy[j] >= n_min[i];
