gap> G := CyclicGroup(6);;
gap> Size(G);
6
gap> IsAbelian(G);
true
