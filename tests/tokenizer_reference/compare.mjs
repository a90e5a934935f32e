// Compares the token ids of vesk's encoder (through the vesk-tokenize tool)
// with the reference tokenizer package @dqbd/tiktoken, for cl100k_base and
// o200k_base, over a fixed corpus plus seeded random texts.
//
//   node tests/tokenizer_reference/compare.mjs <path to vesk-tokenize> [--random N] [--seed S]
//
// Exits 0 when every text matches, 1 on a mismatch, 77 (skipped) when the
// reference package or the token data file is not there.
import { spawnSync } from "node:child_process";

const SKIP = 77;
const args = process.argv.slice(2);
const tool = args[0];
if (!tool) {
  console.error("usage: compare.mjs <vesk-tokenize> [--random N] [--seed S]");
  process.exit(2);
}
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? Number.parseInt(args[i + 1], 10) : fallback;
}
const randomCount = option("--random", 60);
let seed = option("--seed", 20240611) >>> 0;

let reference;
try {
  reference = await import("@dqbd/tiktoken");
} catch (err) {
  console.log(`SKIP: reference tokenizer not installed (${err.code ?? err.message})`);
  process.exit(SKIP);
}

// ---------------------------------------------------------------------------
// Corpus.

const fixed = [
  "",
  "a",
  " ",
  "Hello, world!",
  "The quick brown fox jumps over the lazy dog. It's 3:45pm; we'll see.",
  "I'm sure they've said you'd know what's what, and we're done. SHE'LL WE'VE I'D 'S 'LL 'Ll x'lL",
  "don't DON'T Don't it's IT'S it'S 's 't 're 've 'm 'll 'd",
  "it\u2019s \u2018quoted\u2019 \u201cdouble\u201d",
  // code
  "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n",
  "#include <stdio.h>\nint main(void) {\n\tprintf(\"%d\\n\", 42);\n\treturn 0;\n}\n",
  "const x = {a: 1, b: [2, 3]};\r\nfunction f() { return x?.a ?? null; }\r\n",
  "    \n        \n\t\t\n  // trailing spaces   \n",
  "SELECT id, name FROM users WHERE age >= 18 ORDER BY name DESC LIMIT 10;",
  "https://example.com/path/to/page?query=1&x=%20y#frag /usr/local/bin//x",
  // JSON
  '{"id": "rec-001", "kind": "CLM", "attrs": {"subject": "alice", "conf": 0.1234567}, "refs": []}',
  '[{"a":1},{"b":[true,false,null]},{"c":"\\u00e9\\ud83d\\ude00"}]',
  // numbers
  "1 12 123 1234 12345 123456 1234567 3.14159 -0.5e-10 1,000,000 ٣٤٥ ४५६ ⅓ ² ³",
  "0".repeat(40),
  // CJK, scripts, marks
  "日本語のテキストです。東京は大きな都市です。",
  "中文文本，包含标点符号！还有数字123。",
  "한국어 텍스트입니다. 안녕하세요!",
  "Ελληνικά κείμενα και Русский текст, עברית, العربية مع تشكيل: مَرْحَبًا",
  "हिन्दी पाठ और தமிழ் உரை",
  "e\u0301 a\u0308 n\u0303 \u0301\u0302\u0303 Z\u0351\u0352\u0357a\u035c\u0361l\u0489g\u0334o",
  // emoji and symbols
  "Emoji: 😀😃😄 👍🏽 👨‍👩‍👧‍👦 🇫🇷 ❤️ ✅",
  "Math: ∀x∈ℝ, x² ≥ 0; ∑ᵢ aᵢ ≈ π ≠ ∞ — “quotes” « » … ©®™",
  // unusual but valid Unicode
  "\u00a0nbsp\u2003em\u3000ideographic\u200bzero\u2028line\u2029para\u0085nel\u180emvs\ufeffbom",
  "\u0000\u0001\u0007\u001b[31mred\u001b[0m\u007f",
  "private \ue000\uf8ff astral \u{10000}\u{1d400}\u{1f9ff}\u{e0001}\u{10fffd} noncharacter \ufffe\uffff",
  "ſtraße ǅungla ǈ Ǌ ﬁ ﬀ İstanbul ı Kelvin \u212a it'ſ 'ſtory",
  // whitespace runs and line ends
  "a  b   c    d     e\t\tf \t g",
  "line\r\nline\r\n\r\n\r\nline\n\n\nend\n",
  "\r\n".repeat(20),
  "x\n   ",
  "x \n \n  ",
  "trailing   ",
  " leading and trailing \n\n  ",
  "\n\n\n\n    \t ",
  "!!!???...,,,;;;:::---___===+++***///\\\\\\|||",
  "a/b/c ///path// ??!! ...\n/\n//\r\n",
  "<|endoftext|> and <|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|> are plain text here",
];

// Long runs exercise the merge of long pieces.
const longRuns = [
  " ".repeat(5000),
  " ".repeat(3001) + "x",
  "\t".repeat(700) + "y",
  "9".repeat(3001),
  "a".repeat(4000),
  "ab".repeat(1500),
  "Zz".repeat(999) + "!",
  "\n".repeat(1000),
  "\r\n".repeat(600) + "end",
  " \n".repeat(500),
  "🙂".repeat(600),
  "的".repeat(900),
  "-".repeat(2500),
  "=".repeat(1000) + "\n" + "=".repeat(1000),
  "xyz".repeat(1000) + " " + "q".repeat(500),
];

// Seeded random texts drawn from a palette of every character class the
// patterns distinguish.
function next() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const palette = [
  ..."abcdefghijklmnopqrstuvwxyz", ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ", ..."0123456789",
  " ", " ", " ", " ", "\t", "\n", "\r", "\r\n", "\u00a0", "\u3000", "\u2028",
  "'", "'s", "'S", "'ll", "'LL", "'re", "'ve", "'d", "'m", "'t", "\u2019",
  ...".,;:!?-_()[]{}<>/\\|@#$%^&*+=~`\"", "é", "ß", "ñ", "Ω", "ж", "Ж", "ǅ", "ſ", "İ",
  "\u0301", "\u0308", "日", "本", "語", "한", "글", "ש", "ب", "ह", "ि", "٣", "½", "Ⅻ",
  "😀", "👍🏽", "🇯🇵", "\u200d", "\ufeff", "\u180e", "\u{1d400}", "\u{10000}",
  "the ", "The ", " and", "ing", "tion", "    ", "\n\n", "123", "://", "{\"", "\"}", "</", "/>",
];
const randomTexts = [];
for (let i = 0; i < randomCount; i++) {
  const len = 1 + Math.floor(next() * (i % 10 === 9 ? 400 : 60));
  let s = "";
  for (let k = 0; k < len; k++) s += palette[Math.floor(next() * palette.length)];
  randomTexts.push(s);
}

// Long single pieces of random content: letters, punctuation, blanks, digits
// mixed into letters (o200k splits on case), emoji.
const pieceAlphabets = [
  "etaoinshrdlucmfwypvbgkjqxz", "eEtTaAoOiInNsShH", "!@#$%^&*()_+-=[]{};:,.<>/?|~`\\\"'",
  "    \t", "  \n\n \r\n\t ", "ab😀🙂👍é日本", "äöüßéèêëàâçñ",
];
const longPieces = [];
for (let i = 0; i < 2 * pieceAlphabets.length; i++) {
  const chars = [...pieceAlphabets[i % pieceAlphabets.length]];
  const len = 150 + Math.floor(next() * 900);
  let s = "";
  for (let k = 0; k < len; k++) s += chars[Math.floor(next() * chars.length)];
  longPieces.push(s);
}

const corpus = [...fixed, ...longRuns, ...longPieces, ...randomTexts];

// ---------------------------------------------------------------------------
// Run both and compare.

function framed(texts) {
  const parts = [];
  for (const t of texts) {
    const bytes = Buffer.from(t, "utf8");
    parts.push(Buffer.from(`${bytes.length}\n`, "latin1"), bytes);
  }
  return Buffer.concat(parts);
}

let failures = 0;
let compared = 0;
for (const name of ["cl100k_base", "o200k_base"]) {
  const run = spawnSync(tool, [name, "--framed"], { input: framed(corpus), maxBuffer: 1 << 28 });
  if (run.error) {
    console.error(`cannot run ${tool}: ${run.error.message}`);
    process.exit(1);
  }
  if (run.status === 3) {
    console.log(`SKIP: ${String(run.stderr).trim()}`);
    process.exit(SKIP);
  }
  if (run.status !== 0) {
    console.error(`${tool} ${name} failed (${run.status}): ${run.stderr}`);
    process.exit(1);
  }
  const lines = String(run.stdout).split("\n");
  const enc = reference.get_encoding(name);
  try {
    corpus.forEach((text, i) => {
      const want = Array.from(enc.encode(text, [], []));
      const got = JSON.parse(lines[i] ?? "null");
      compared += 1;
      if (JSON.stringify(got) !== JSON.stringify(want)) {
        failures += 1;
        if (failures <= 10) {
          console.error(`MISMATCH ${name} text #${i} ${JSON.stringify(text.slice(0, 120))}`);
          console.error(`  ours:      ${JSON.stringify(got).slice(0, 400)}`);
          console.error(`  reference: ${JSON.stringify(want).slice(0, 400)}`);
        }
      }
    });
  } finally {
    enc.free();
  }
}
console.log(`${compared - failures} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
