// Builds vesk's token data file from the rank tables of the npm package
// js-tiktoken: for each encoding, every mergeable token's bytes in rank order,
// and the special tokens with their ids.
//
//   node tools/build_token_data.mjs <output.vtok>
//
// Layout (little-endian):
//   0   "VTOK"  u32 format version (1)  u32 encoding count  u32 reserved
//   16  one 64-byte directory entry per encoding:
//         char name[24] (NUL-padded)  u32 token_count  u32 special_count
//         u64 offsets_pos  u64 blob_pos  u64 blob_len  u64 special_pos
//   offsets_pos: u32[token_count + 1], byte offsets of each rank's bytes in the blob
//   special_pos: special_count records of u32 id, u32 length, bytes, padded to 4
// The file is written beside the output and renamed into place.
import { writeFileSync, renameSync, mkdirSync } from "node:fs";
import { dirname } from "node:path";
import { createRequire } from "node:module";

const ENCODINGS = ["cl100k_base", "o200k_base"];
const FORMAT_VERSION = 1;

function fail(message) {
  console.error(`build_token_data: ${message}`);
  process.exit(1);
}

// The ranks string: lines of "<tag> <first rank> <base64 token> ...".
function decodeRanks(name, ranks) {
  const tokens = [];
  for (const line of ranks.split("\n")) {
    if (line.length === 0) continue;
    const fields = line.split(" ");
    let rank = Number.parseInt(fields[1], 10);
    if (!Number.isInteger(rank) || rank < 0) fail(`${name}: bad rank offset in a line`);
    for (const b64 of fields.slice(2)) {
      if (b64.length === 0) continue;
      if (tokens[rank] !== undefined) fail(`${name}: rank ${rank} given twice`);
      tokens[rank] = Buffer.from(b64, "base64");
      rank += 1;
    }
  }
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i] === undefined) fail(`${name}: rank ${i} missing`);
  }
  const seen = new Set();
  for (const t of tokens) {
    const key = t.toString("latin1");
    if (seen.has(key)) fail(`${name}: a token appears twice`);
    seen.add(key);
  }
  for (let b = 0; b < 256; b++) {
    if (!seen.has(String.fromCharCode(b))) fail(`${name}: single byte ${b} has no rank`);
  }
  return tokens;
}

function align4(n) {
  return (n + 3) & ~3;
}

const out = process.argv[2];
if (!out) fail("usage: build_token_data.mjs <output.vtok>");

const require = createRequire(import.meta.url);
const tables = [];
for (const name of ENCODINGS) {
  let mod;
  try {
    mod = require(`js-tiktoken/ranks/${name}`);
  } catch (err) {
    fail(`cannot load the ${name} ranks of js-tiktoken: ${err.message}`);
  }
  const data = mod.default ?? mod;
  const tokens = decodeRanks(name, data.bpe_ranks);
  const specials = Object.entries(data.special_tokens).map(([text, id]) => [Buffer.from(text, "utf8"), id]);
  for (const [, id] of specials) {
    if (!Number.isInteger(id) || id < tokens.length) fail(`${name}: special id ${id} overlaps the ranks`);
  }
  tables.push({ name, tokens, specials });
}

// Sizes first, then one buffer.
const HEADER = 16;
const ENTRY = 64;
let pos = HEADER + ENTRY * tables.length;
for (const t of tables) {
  t.offsetsPos = pos;
  pos += 4 * (t.tokens.length + 1);
  t.blobPos = pos;
  t.blobLen = t.tokens.reduce((n, b) => n + b.length, 0);
  pos = align4(pos + t.blobLen);
  t.specialPos = pos;
  for (const [bytes] of t.specials) pos += 8 + align4(bytes.length);
}
const buf = Buffer.alloc(pos);
buf.write("VTOK", 0, "latin1");
buf.writeUInt32LE(FORMAT_VERSION, 4);
buf.writeUInt32LE(tables.length, 8);
tables.forEach((t, i) => {
  const e = HEADER + ENTRY * i;
  buf.write(t.name, e, "latin1");
  buf.writeUInt32LE(t.tokens.length, e + 24);
  buf.writeUInt32LE(t.specials.length, e + 28);
  buf.writeBigUInt64LE(BigInt(t.offsetsPos), e + 32);
  buf.writeBigUInt64LE(BigInt(t.blobPos), e + 40);
  buf.writeBigUInt64LE(BigInt(t.blobLen), e + 48);
  buf.writeBigUInt64LE(BigInt(t.specialPos), e + 56);
  let off = 0;
  t.tokens.forEach((bytes, rank) => {
    buf.writeUInt32LE(off, t.offsetsPos + 4 * rank);
    bytes.copy(buf, t.blobPos + off);
    off += bytes.length;
  });
  buf.writeUInt32LE(off, t.offsetsPos + 4 * t.tokens.length);
  let sp = t.specialPos;
  for (const [bytes, id] of t.specials) {
    buf.writeUInt32LE(id, sp);
    buf.writeUInt32LE(bytes.length, sp + 4);
    bytes.copy(buf, sp + 8);
    sp += 8 + align4(bytes.length);
  }
});

mkdirSync(dirname(out), { recursive: true });
const tmp = `${out}.tmp${process.pid}`;
writeFileSync(tmp, buf);
renameSync(tmp, out);
