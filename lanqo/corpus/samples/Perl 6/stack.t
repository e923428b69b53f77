use v6;
use Test;
use Stack;

plan 2;
my $s = Stack.new;
$s.push(1).push(2);
is $s.pop, 2, 'pop returns the last item';
is $s.elems, 1, 'one left';
