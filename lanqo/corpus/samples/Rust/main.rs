use std::collections::HashMap;
use std::io::{self, BufRead};

#[derive(Debug, Default)]
struct Stats {
    lines: usize,
    words: usize,
}

fn count(input: impl BufRead) -> io::Result<(Stats, HashMap<String, usize>)> {
    let mut stats = Stats::default();
    let mut freq = HashMap::new();
    for line in input.lines() {
        let line = line?;
        stats.lines += 1;
        for word in line.split_whitespace() {
            stats.words += 1;
            *freq.entry(word.to_lowercase()).or_insert(0) += 1;
        }
    }
    Ok((stats, freq))
}

fn main() -> io::Result<()> {
    let stdin = io::stdin();
    let (stats, freq) = count(stdin.lock())?;
    println!("{:?}", stats);
    let mut top: Vec<_> = freq.into_iter().collect();
    top.sort_by(|a, b| b.1.cmp(&a.1));
    for (word, n) in top.iter().take(5) {
        println!("{n:>5} {word}");
    }
    Ok(())
}
