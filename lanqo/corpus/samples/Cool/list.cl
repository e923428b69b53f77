class List {
   isNil() : Bool { true };
   head() : Int { { abort(); 0; } };
   tail() : List { { abort(); self; } };
   cons(i : Int) : List { (new Cons).init(i, self) };
};

class Cons inherits List {
   car : Int;
   cdr : List;
   isNil() : Bool { false };
   head() : Int { car };
   tail() : List { cdr };
   init(i : Int, rest : List) : List { { car <- i; cdr <- rest; self; } };
};

class Main inherits IO {
   main() : Object { out_string("hello\n") };
};
