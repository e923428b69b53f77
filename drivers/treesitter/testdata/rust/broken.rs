fn sum(values: &[i32]) -> i32 {
    let mut total = 0;
    for v in values {
        total += v
    }
    total
}

fn main() {
    println!("{}", sum(&[1, 2, 3]);
}
