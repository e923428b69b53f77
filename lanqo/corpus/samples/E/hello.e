#!/usr/bin/env rune
def makeCounter() {
    var count := 0
    def counter {
        to increment() { count += 1; return count }
        to value() :int { return count }
    }
    return counter
}
def c := makeCounter()
c.increment()
println(`count is ${c.value()}`)
