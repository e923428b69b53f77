divert(-1)
define(`upcase', `translit(`$*', `a-z', `A-Z')')
define(`forloop', `pushdef(`$1', `$2')_forloop($@)popdef(`$1')')
define(`_forloop', `$4`'ifelse($1, `$3', `', `define(`$1', incr($1))$0($@)')')
divert`'dnl
upcase(hello)
forloop(`i', 1, 3, `i ')
