use v6;

class Greeter {
    has Str $.name is required;
    has Int $!count = 0;

    method greet(--> Str) {
        $!count++;
        return "Hello, $!name! (#$!count)";
    }
}

sub MAIN(Str $who = 'world', Int :$times = 1) {
    my $g = Greeter.new(name => $who);
    say $g.greet for ^$times;
    my @squares = (1..5).map(* ** 2);
    say @squares.join(', ');
    given $who {
        when /^ <[A..Z]> / { say "capitalised" }
        default { say "lower" }
    }
}
