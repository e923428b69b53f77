# permutation groups in GAP
G := SymmetricGroup(4);
Print(Size(G), "\n");
H := Subgroup(G, [(1,2,3), (1,2)]);;
IsNormal(G, H);
cc := ConjugacyClasses(G);;
for c in cc do
  Print(Representative(c), " ", Size(c), "\n");
od;
Order := function(g) local n; n := 1; while g^n <> () do n := n + 1; od; return n; end;
