type state = {count: int};

type action =
  | Increment
  | Decrement;

let reducer = (state, action) =>
  switch (action) {
  | Increment => {count: state.count + 1}
  | Decrement => {count: state.count - 1}
  };

let rec sum = lst =>
  switch (lst) {
  | [] => 0
  | [x, ...rest] => x + sum(rest)
  };

let () = {
  let s = reducer({count: 0}, Increment);
  Js.log(s.count);
  print_endline(string_of_int(sum([1, 2, 3])));
};
