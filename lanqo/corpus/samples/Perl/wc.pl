#!/usr/bin/perl
use strict;
use warnings;

my %count;
my $total = 0;

while (my $line = <STDIN>) {
    chomp $line;
    foreach my $word (split /\s+/, $line) {
        next unless length $word;
        $count{lc $word}++;
        $total++;
    }
}

foreach my $word (sort { $count{$b} <=> $count{$a} } keys %count) {
    printf "%6d %s\n", $count{$word}, $word;
}
print "total: $total\n";
