type 'a tree =
  | Leaf
  | Node of 'a tree * 'a * 'a tree

let rec insert x = function
  | Leaf -> Node (Leaf, x, Leaf)
  | Node (l, v, r) as t ->
    if x < v then Node (insert x l, v, r)
    else if x > v then Node (l, v, insert x r)
    else t

let rec to_list = function
  | Leaf -> []
  | Node (l, v, r) -> to_list l @ [v] @ to_list r

let () =
  let t = List.fold_left (fun acc x -> insert x acc) Leaf [5; 3; 8; 1; 4] in
  List.iter (Printf.printf "%d ") (to_list t);
  print_newline ()

module StringMap = Map.Make (String)
let counts = StringMap.empty |> StringMap.add "a" 1
