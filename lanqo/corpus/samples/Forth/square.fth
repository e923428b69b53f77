\ square and sum of squares
: square ( n -- n*n )  dup * ;
: sum-squares ( n -- sum )
  0 swap 1+ 1 ?do i square + loop ;
: stars ( n -- ) 0 ?do [char] * emit loop cr ;
variable counter
: bump ( -- ) 1 counter +! ;
10 sum-squares . cr
5 stars
