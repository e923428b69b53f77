<?hh
function keys_of(dict<string, int> $d): vec<string> {
  return Vec\keys($d);
}
