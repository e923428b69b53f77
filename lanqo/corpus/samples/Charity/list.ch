% charity program
data L(A) -> C = nil: 1 -> C
               | cons: A * C -> C.

def append(xs, ys) = {| nil: () => ys
                      | cons: (a, r) => cons(a, r)
                      |} xs.

def length(xs) = {| nil: () => zero
                  | cons: (_, n) => succ(n)
                  |} xs.
