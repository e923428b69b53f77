function sum(values) {
  let total = 0;
  for (const value of values {
    total += value;
  }
  return total;
}

console.log(sum([1, 2, 3]);
