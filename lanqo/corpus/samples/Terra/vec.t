local C = terralib.includec("stdio.h")

struct Vec3 {
  x : float
  y : float
  z : float
}

terra Vec3:dot(o : Vec3) : float
  return self.x * o.x + self.y * o.y + self.z * o.z
end

terra add(a : int, b : int) : int
  return a + b
end

terra main()
  var v = Vec3 { 1, 2, 3 }
  C.printf("%f %d\n", v:dot(v), add(2, 3))
  return 0
end

terralib.saveobj("vec", { main = main })
