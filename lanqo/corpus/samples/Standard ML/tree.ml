datatype tree = Leaf | Node of tree * int * tree

fun insert (x, Leaf) = Node (Leaf, x, Leaf)
  | insert (x, t as Node (l, v, r)) =
      if x < v then Node (insert (x, l), v, r)
      else if x > v then Node (l, v, insert (x, r))
      else t

fun size Leaf = 0
  | size (Node (l, _, r)) = size l + 1 + size r

val t = foldl insert Leaf [3, 1, 2]
val () = print (Int.toString (size t) ^ "\n")
