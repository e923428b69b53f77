use strict;
use warnings;
use Test::More tests => 3;

use_ok('My::Config');
my $c = My::Config->new(file => 't/data.conf');
isa_ok($c, 'My::Config');
is($c->load->get('name'), 'demo', 'reads a value');
