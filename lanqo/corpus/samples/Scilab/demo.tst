// Scilab test
a = [1 2 3];
b = a .* 2;
assert_checkequal(b, [2 4 6]);
function y = sq(x)
  y = x .^ 2;
endfunction
disp(sq(3));
