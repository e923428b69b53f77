REBOL [
    Title: "Greeter"
    Date: 1-Jan-2020
    Version: 1.0.0
]

greet: func [name [string!]] [
    print rejoin ["Hello, " name "!"]
]

names: ["ann" "bob"]
foreach n names [greet n]

total: 0
repeat i 10 [total: total + i]
print ["total:" total]
