// The peer of bench_tokenization: the reference tokenizer package counting
// the same documents under node, one thread.
//
//   node bench/peer_tokenization.mjs <corpus> [passes]
//
// Prints one JSON object: for each encoding the best seconds per pass over
// all documents and the token total, and the resident memory that loading
// both encodings added.
import { readFileSync } from "node:fs";

const [corpusPath, passesArg] = process.argv.slice(2);
const passes = Number.parseInt(passesArg ?? "5", 10);
const raw = readFileSync(corpusPath);
const docs = [];
for (let pos = 0; pos < raw.length; ) {
  const nl = raw.indexOf(10, pos);
  const len = Number.parseInt(raw.toString("latin1", pos, nl), 10);
  docs.push(raw.toString("utf8", nl + 1, nl + 1 + len));
  pos = nl + 1 + len;
}

globalThis.gc?.();
const rssBefore = process.memoryUsage().rss;
const { get_encoding } = await import("@dqbd/tiktoken");
const encodings = { cl100k_base: get_encoding("cl100k_base"), o200k_base: get_encoding("o200k_base") };
for (const enc of Object.values(encodings)) enc.encode("warm up every table: 0123456789 abc ABC", [], []);
const rssAfter = process.memoryUsage().rss;

const out = { rss_tables_mib: (rssAfter - rssBefore) / (1024 * 1024) };
for (const [name, enc] of Object.entries(encodings)) {
  let best = Infinity;
  let tokens = 0;
  for (let p = 0; p < passes + 1; p++) {
    const t0 = process.hrtime.bigint();
    let n = 0;
    for (const d of docs) n += enc.encode(d, [], []).length;
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    if (p > 0) best = Math.min(best, secs);  // the first pass warms up
    tokens = n;
  }
  out[name] = { seconds_per_pass: best, tokens };
  enc.free();
}
console.log(JSON.stringify(out));
