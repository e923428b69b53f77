(* Collatz sequence lengths *)
collatz[1] := 1;
collatz[n_?EvenQ] := 1 + collatz[n/2];
collatz[n_] := 1 + collatz[3 n + 1];

lengths = Table[{n, collatz[n]}, {n, 1, 30}];
ListPlot[lengths, PlotStyle -> Red, AxesLabel -> {"n", "steps"}]

primes = Select[Range[100], PrimeQ];
Print[Length[primes]];
f[x_] := Module[{y = x^2}, y + 1];
Map[f, {1, 2, 3}]
