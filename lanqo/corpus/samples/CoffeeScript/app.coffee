class Animal
  constructor: (@name) ->

  move: (meters = 5) ->
    console.log "#{@name} moved #{meters}m."

class Snake extends Animal
  move: ->
    console.log 'Slithering...'
    super 5

square = (x) -> x * x
evens = (n for n in [1..10] when n % 2 is 0)
sam = new Snake 'Sammy'
sam.move()
console.log evens.map square
