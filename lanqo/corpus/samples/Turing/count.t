% count to ten
var total : int := 0
for i : 1 .. 10
    total := total + i
    put i
end for
put "total: ", total
procedure greet (name : string)
    put "Hello, ", name
end greet
greet ("world")
