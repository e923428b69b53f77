#include "colors.inc"
#include "textures.inc"

camera {
  location <0, 2, -5>
  look_at <0, 1, 0>
}

light_source { <10, 10, -10> color White }

plane { y, 0
  pigment { checker color White color Gray50 }
}

sphere { <0, 1, 0>, 1
  texture { pigment { color Red } finish { phong 0.8 reflection 0.2 } }
}

#declare Ring = torus { 1.5, 0.1 pigment { Gold } }
object { Ring translate <0, 1, 0> }
