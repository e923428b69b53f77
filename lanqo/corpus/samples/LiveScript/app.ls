require! fs
square = (x) -> x * x
evens = [1 to 10] |> filter even
console.log map square, evens
class Animal
  (@name) ->
  speak: -> "#{@name} makes a sound"
dog = new Animal \Rex
console.log dog.speak!
