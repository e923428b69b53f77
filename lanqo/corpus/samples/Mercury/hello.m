:- module hello.
:- interface.
:- import_module io.
:- pred main(io::di, io::uo) is det.
:- implementation.
:- import_module int, list, string.

main(!IO) :-
    Sum = list.foldl(plus, [1, 2, 3], 0),
    io.format("sum = %d\n", [i(Sum)], !IO),
    io.write_string("hello\n", !IO).

:- func plus(int, int) = int.
plus(X, Y) = X + Y.
