// highlight.js's automatic detection over a labelled list of files, timed in memory.
//
//   node hljs_detect.js LIST ROUNDS
//
// Same input and output as lanqo_detect_files: one "path<TAB>answer" line per file, then
// "files/s<TAB>R1 R2 ..." for each round. highlightAuto sees the content only, not the name.
'use strict';
const fs = require('fs');
const hljs = require('highlight.js');

const [list, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const paths = fs.readFileSync(list, 'utf8').split('\n').filter((l) => l.includes('\t'))
  .map((l) => l.slice(l.indexOf('\t') + 1));
const contents = paths.map((p) => fs.readFileSync(p, 'utf8'));
const answers = new Array(paths.length);
const rates = [];
for (let r = 0; r < rounds; r++) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < paths.length; i++) answers[i] = hljs.highlightAuto(contents[i]).language || '';
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  rates.push(paths.length / seconds);
}
const out = paths.map((p, i) => `${p}\t${answers[i]}`);
out.push(`files/s\t${rates.map((r) => r.toFixed(1)).join(' ')}`);
process.stdout.write(out.join('\n') + '\n');
