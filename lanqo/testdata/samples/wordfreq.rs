//! Counts word frequencies in the files given on the command line and prints
//! the most frequent ones.

use std::collections::HashMap;
use std::env;
use std::fs;
use std::io::{self, Write};
use std::process::ExitCode;

#[derive(Debug, Default)]
struct Counts {
    words: HashMap<String, u64>,
    total: u64,
}

impl Counts {
    fn add_text(&mut self, text: &str) {
        for word in text
            .split(|c: char| !c.is_alphanumeric() && c != '\'')
            .map(|w| w.trim_matches('\'').to_lowercase())
            .filter(|w| !w.is_empty())
        {
            *self.words.entry(word).or_insert(0) += 1;
            self.total += 1;
        }
    }

    fn top(&self, n: usize) -> Vec<(&str, u64)> {
        let mut all: Vec<(&str, u64)> = self.words.iter().map(|(w, &c)| (w.as_str(), c)).collect();
        all.sort_unstable_by(|a, b| b.1.cmp(&a.1).then_with(|| a.0.cmp(b.0)));
        all.truncate(n);
        all
    }
}

fn parse_limit(arg: Option<String>) -> Result<usize, String> {
    match arg {
        None => Ok(20),
        Some(s) => s.parse::<usize>().map_err(|e| format!("bad limit {s:?}: {e}")),
    }
}

fn main() -> ExitCode {
    let mut args: Vec<String> = env::args().skip(1).collect();
    let limit = match args.iter().position(|a| a == "-n") {
        Some(i) if i + 1 < args.len() => {
            let value = args.remove(i + 1);
            args.remove(i);
            parse_limit(Some(value))
        }
        Some(_) => Err("-n needs a value".to_string()),
        None => parse_limit(None),
    };
    let limit = match limit {
        Ok(n) => n,
        Err(e) => {
            eprintln!("wordfreq: {e}");
            return ExitCode::from(2);
        }
    };

    let mut counts = Counts::default();
    for path in &args {
        match fs::read_to_string(path) {
            Ok(text) => counts.add_text(&text),
            Err(e) => {
                eprintln!("wordfreq: {path}: {e}");
                return ExitCode::FAILURE;
            }
        }
    }

    let stdout = io::stdout();
    let mut out = stdout.lock();
    for (word, count) in counts.top(limit) {
        let share = 100.0 * count as f64 / counts.total.max(1) as f64;
        if writeln!(out, "{count:>8} {share:>6.2}% {word}").is_err() {
            break;
        }
    }
    ExitCode::SUCCESS
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn counts_and_orders_words() {
        let mut c = Counts::default();
        c.add_text("It's the cat, the hat -- and THE bat.");
        assert_eq!(c.top(2), vec![("the", 3), ("and", 1)]);
        assert_eq!(c.total, 7);
    }
}
