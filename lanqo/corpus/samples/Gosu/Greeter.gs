uses java.util.ArrayList

class Greeter {
  var _name : String as Name

  construct(name : String) {
    _name = name
  }

  function greet() : String {
    return "Hello, ${_name}"
  }
}

var g = new Greeter("world")
print(g.greet())
var list = {1, 2, 3}.map(\ x -> x * 2)
