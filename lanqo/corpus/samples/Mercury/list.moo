:- module list_demo.
:- interface.
:- import_module io.
:- pred main(io::di, io::uo) is det.
:- implementation.
:- import_module list.
main(!IO) :-
    L = list.map(func(X) = X * 2, [1, 2, 3]),
    io.write(L, !IO),
    io.nl(!IO).
