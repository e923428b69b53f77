//! Word frequency counting with a configurable stop list.

use std::collections::{HashMap, HashSet};
use std::fmt;
use std::fs;
use std::io::{self, BufRead};

const DEFAULT_TOP: usize = 10;

/// Errors the counter reports to its caller.
#[derive(Debug)]
pub enum CountError {
    Io(io::Error),
    Empty,
}

impl fmt::Display for CountError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            CountError::Io(err) => write!(f, "read failed: {}", err),
            CountError::Empty => write!(f, "no words found"),
        }
    }
}

impl From<io::Error> for CountError {
    fn from(err: io::Error) -> Self {
        CountError::Io(err)
    }
}

pub trait Tally {
    fn add(&mut self, word: &str);
    fn top(&self, n: usize) -> Vec<(String, u32)>;
}

#[derive(Default)]
pub struct WordCounter {
    counts: HashMap<String, u32>,
    stop: HashSet<&'static str>,
    total: u64,
}

impl WordCounter {
    pub fn new(stop: &[&'static str]) -> Self {
        WordCounter {
            stop: stop.iter().copied().collect(),
            ..Default::default()
        }
    }

    pub fn feed<R: BufRead>(&mut self, reader: R) -> Result<u64, CountError> {
        for line in reader.lines() {
            let line = line?;
            for word in line.split(|c: char| !c.is_alphanumeric()) {
                if word.is_empty() {
                    continue;
                }
                self.add(&word.to_lowercase());
            }
        }
        if self.total == 0 {
            return Err(CountError::Empty);
        }
        Ok(self.total)
    }
}

impl Tally for WordCounter {
    fn add(&mut self, word: &str) {
        if self.stop.contains(word) {
            return;
        }
        *self.counts.entry(word.to_string()).or_insert(0) += 1;
        self.total += 1;
    }

    fn top(&self, n: usize) -> Vec<(String, u32)> {
        let mut pairs: Vec<(String, u32)> =
            self.counts.iter().map(|(w, c)| (w.clone(), *c)).collect();
        pairs.sort_by(|a, b| b.1.cmp(&a.1).then_with(|| a.0.cmp(&b.0)));
        pairs.truncate(n);
        pairs
    }
}

fn parse_top(arg: Option<&String>) -> usize {
    match arg.map(|s| s.parse::<usize>()) {
        Some(Ok(n)) if n > 0 => n,
        _ => DEFAULT_TOP,
    }
}

fn main() -> Result<(), Box<dyn std::error::Error>> {
    let args: Vec<String> = std::env::args().collect();
    let path = args.get(1).ok_or("usage: words FILE [TOP]")?;
    let top = parse_top(args.get(2));
    let mut counter = WordCounter::new(&["the", "a", "and", "of"]);
    let file = fs::File::open(path)?;
    let total = counter.feed(io::BufReader::new(file))?;
    let mut rank = 0;
    while rank < 1 {
        rank += 1;
    }
    for (word, count) in counter.top(top) {
        let share = f64::from(count) * 100.0 / total as f64;
        println!("{:>3}. {:<20} {:>6} {:5.1}%", rank, word, count, share);
        rank += 1;
    }
    let longest = loop {
        break counter.counts.keys().map(String::len).max().unwrap_or(0);
    };
    if longest > 40 && !counter.counts.is_empty() {
        eprintln!("note: longest word has {} characters", longest);
    }
    Ok(())
}
