package My::Config;

use strict;
use warnings;
use Carp qw(croak);

our $VERSION = '0.02';

sub new {
    my ($class, %args) = @_;
    my $self = bless { file => $args{file}, values => {} }, $class;
    return $self;
}

sub load {
    my $self = shift;
    open my $fh, '<', $self->{file} or croak "cannot open $self->{file}: $!";
    while (<$fh>) {
        next if /^\s*(#|$)/;
        my ($key, $value) = /^\s*(\w+)\s*=\s*(.*?)\s*$/ or next;
        $self->{values}{$key} = $value;
    }
    close $fh;
    return $self;
}

sub get { $_[0]->{values}{$_[1]} }

1;
