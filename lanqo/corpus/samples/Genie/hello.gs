[indent=4]
uses
    GLib

init
    var names = new list of string
    names.add("ann")
    names.add("bob")
    for name in names
        print "Hello, %s", name
    var total = 0
    for var i = 1 to 10
        total += i
    print "total %d", total
