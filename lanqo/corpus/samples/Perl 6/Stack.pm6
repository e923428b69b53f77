unit class Stack;

has @!items;

method push($x) { @!items.push($x); self }
method pop() { @!items.pop }
method elems(--> Int) { @!items.elems }
multi method gist(Stack:D:) { 'Stack(' ~ @!items.join(' ') ~ ')' }
