<?hh // strict

namespace Shapes;

interface Shape {
  public function area(): float;
}

final class Rect implements Shape {
  public function __construct(private float $w, private float $h) {}
  public function area(): float {
    return $this->w * $this->h;
  }
}

function total_area(vec<Shape> $shapes): float {
  $sum = 0.0;
  foreach ($shapes as $s) {
    $sum += $s->area();
  }
  return $sum;
}

<<__EntryPoint>>
async function main(): Awaitable<void> {
  $shapes = vec[new Rect(1.0, 2.0), new Rect(3.0, 4.0)];
  echo total_area($shapes)."\n";
}
