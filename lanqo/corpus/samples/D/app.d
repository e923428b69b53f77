module app;

import std.stdio;
import std.algorithm : map, filter, sum;
import std.range : iota;

struct Point
{
    int x, y;
    int manhattan() const { return abs(x) + abs(y); }
}

int abs(int v) { return v < 0 ? -v : v; }

void main()
{
    auto total = iota(1, 11).filter!(n => n % 2 == 0).map!(n => n * n).sum;
    writeln("sum of even squares: ", total);
    auto p = Point(3, -4);
    writefln("%s -> %d", p, p.manhattan());
}

unittest
{
    assert(abs(-2) == 2);
}
