\ a tiny stack demo
: 2dup-add ( a b -- a b a+b ) 2dup + ;
: countdown ( n -- ) begin dup . 1- dup 0= until drop ;
create table 10 cells allot
: fill-table ( -- ) 10 0 do i i * table i cells + ! loop ;
fill-table
5 countdown cr
