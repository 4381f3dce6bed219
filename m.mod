dvar int x in 0..10;
dvar int y in 0..10;
dvar int v[1..2] in 0..10;
dvar float+ w;
maximize x + y + sum(i in 1..2) v[i] - w;
subject to { (x >= 3) + (y >= 3) >= 1; (x >= 3) + (v[1] >= 3) >= 1; }
