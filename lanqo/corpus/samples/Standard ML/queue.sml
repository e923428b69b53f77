structure Queue :> sig
  type 'a queue
  val empty : 'a queue
  val push : 'a * 'a queue -> 'a queue
  val pop : 'a queue -> ('a * 'a queue) option
end = struct
  type 'a queue = 'a list * 'a list
  val empty = ([], [])
  fun push (x, (front, back)) = (front, x :: back)
  fun pop ([], []) = NONE
    | pop ([], back) = pop (rev back, [])
    | pop (x :: front, back) = SOME (x, (front, back))
end

fun fact 0 = 1
  | fact n = n * fact (n - 1)

val _ = print (Int.toString (fact 10) ^ "\n")
