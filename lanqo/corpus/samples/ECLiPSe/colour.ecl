:- lib(ic).

colour(Countries) :-
    Countries = [A, B, C, D],
    Countries :: 1..3,
    A #\= B, A #\= C, B #\= C, C #\= D,
    labeling(Countries).

:- colour(L), writeln(L).
