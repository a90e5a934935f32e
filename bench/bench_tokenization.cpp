// Counting throughput of the BPE encoder on ~4 MB of mixed documents
// (English prose, code, JSON records, CJK and other scripts, emoji, runs of
// blanks and digits, CRLF text), for both encodings, plus the resident memory
// that loading both tables costs. bench/compare_tokenization.py sets these
// against the reference tokenizer package under node on the same documents.
//
//   bench_tokenization --write_corpus=PATH   writes the documents, each as
//                                            "<byte count>\n<bytes>", and exits.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vesk_runtime/tokenization.hpp"

namespace {

namespace tok = vesk::tokenization;

// The fixed seed makes each run of the program build the same documents, so a corpus written with
// --write_corpus matches the one counted here.
class Rng : public vesk::bench::Rng {
 public:
  Rng() : vesk::bench::Rng(20240611ULL) {}
};

// The array size is taken from the type, so the draw covers the whole list. Adding or removing a
// word changes what later draws select, and with it the corpus and its token counts.
template <std::size_t N>
const char* pick(Rng& rng, const char* const (&words)[N]) {
  return words[rng.below(N)];
}

const char* const kWords[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by",
    "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had",
    "they", "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if",
    "more", "when", "will", "would", "who", "so", "no", "memory", "context", "agent", "retrieval",
    "budget", "tokenization", "reconciliation", "provenance", "International", "Wednesday",
    "approximately", "characteristics", "responsibilities", "it's", "don't", "they'll", "we've",
    "Hello", "World", "OpenSource", "JavaScript", "unbelievable", "re-evaluate", "state-of-the-art"};
const char* const kIdents[] = {"value", "index", "count", "buffer", "result", "node", "items",
                               "self", "config", "parse_args", "getElementById", "std::vector",
                               "HashMap", "i", "j", "x", "tmp", "user_id", "__init__", "kMaxSize"};
const char* const kScripts[] = {
    "日本語のテキストを数えます。", "中文文本，包含标点符号！", "한국어 텍스트입니다.",
    "Ελληνικά κείμενα", "Русский текст с пунктуацией,", "עברית בשפה", "العربية مع تشكيل",
    "हिन्दी पाठ", "தமிழ் உரை", "Tiếng Việt có dấu", "ſtraße café naïve"};
// Several of these are more than one code point: a skin tone modifier, a family held together by
// joiners, a flag made of two regional letters, a heart with a variation selector.
const char* const kEmoji[] = {"😀", "👍🏽", "👨‍👩‍👧‍👦", "🇯🇵", "❤️", "✅", "🚀", "🙂"};

// Each of the five extras follows a word with a chance of 1 in 40, so about one word in eight gets
// one. At most one applies per word, as they share a single draw.
std::string prose(Rng& rng, std::size_t words) {
  std::string s;
  for (std::size_t k = 0; k < words; ++k) {
    s += k == 0 ? "" : " ";
    s += pick(rng, kWords);
    const std::size_t r = rng.below(40);
    if (r == 0) s += ",";
    if (r == 1) s += ".";
    if (r == 2) s += "\n\n";
    if (r == 3) s += " " + std::to_string(rng.below(100000));
    if (r == 4) s += " " + std::string(pick(rng, kEmoji));
  }
  return s;
}

std::string code(Rng& rng, std::size_t lines) {
  std::string s;
  for (std::size_t k = 0; k < lines; ++k) {
    // Indents by 0, 4, 8 or 12 blanks.
    s += std::string(4 * rng.below(4), ' ');
    switch (rng.below(5)) {
      case 0: s += "if (" + std::string(pick(rng, kIdents)) + " >= " + std::to_string(rng.below(1000)) + ") {"; break;
      case 1: s += std::string(pick(rng, kIdents)) + " = " + pick(rng, kIdents) + "(" + pick(rng, kIdents) + ", 0x" + std::to_string(rng.below(65536)) + ");"; break;
      case 2: s += "return " + std::string(pick(rng, kIdents)) + "[" + pick(rng, kIdents) + "];"; break;
      case 3: s += "// " + prose(rng, 6); break;
      default: s += "}"; break;
    }
    // About a third of the lines end in CRLF, so a single document mixes both line endings.
    s += rng.below(3) == 0 ? "\r\n" : "\n";
  }
  return s;
}

std::string json(Rng& rng, std::size_t records) {
  std::string s = "[";
  for (std::size_t k = 0; k < records; ++k) {
    if (k) s += ", ";
    // The digits after "0." are not padded: a draw of 42 gives 0.42, not 0.000042.
    s += "{\"id\": \"rec:" + std::to_string(rng.next() % 100000000) + "\", \"kind\": \"CLM\", \"conf\": 0." +
         std::to_string(rng.below(1000000)) + ", \"attrs\": {\"subject\": \"" + pick(rng, kWords) +
         "\", \"object\": \"" + prose(rng, 5) + "\"}, \"tags\": [\"" + pick(rng, kIdents) + "\"]}";
  }
  return s + "]";
}

std::string other(Rng& rng) {
  std::string s;
  switch (rng.below(4)) {
    case 0:
      for (int k = 0; k < 30; ++k) s += std::string(pick(rng, kScripts)) + " ";
      break;
    case 1:
      s = "| col | value |\n|-----|-------|\n";
      // Up to 29 blanks pad each cell, which gives short runs of blanks between words and long
      // numbers.
      for (int k = 0; k < 40; ++k) s += "| " + std::string(pick(rng, kWords)) + std::string(rng.below(30), ' ') + "| " + std::to_string(rng.next() % 1000000000000ull) + " |\n";
      break;
    case 2:
      // The long runs: 200 to 2199 blanks, an x, 500 to 3499 sevens, then a line of 300 equals
      // signs. They exercise the encoder on input without word breaks.
      s = std::string(200 + rng.below(2000), ' ') + "x" + std::string(500 + rng.below(3000), '7') + "\n" +
          std::string(300, '=') + "\n";
      break;
    default:
      for (int k = 0; k < 200; ++k) s += pick(rng, kEmoji);
      break;
  }
  return s;
}

// The documents, built once: ~4 MB in documents of 0.3 to 10 KB.
const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    Rng rng;
    std::size_t bytes = 0;
    // Stops with the first document that brings the total to 4,000,000 bytes or more, so the
    // corpus goes past that mark by less than one document.
    while (bytes < 4u * 1000 * 1000) {
      std::string d;
      // Of eight equal draws, three give prose, two code, one JSON and two (6 and 7) the mixed
      // kinds of other. The weights count documents, not bytes.
      switch (rng.below(8)) {
        case 0: case 1: case 2: d = prose(rng, 50 + rng.below(1500)); break;
        case 3: case 4: d = code(rng, 10 + rng.below(200)); break;
        case 5: d = json(rng, 2 + rng.below(40)); break;
        default: d = other(rng); break;
      }
      bytes += d.size();
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (const auto& d : documents()) n += d.size();
  return n;
}

// Reads Linux's /proc. std::stol skips the blanks before the number and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120. Returns -1 when the line or the file is not there.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_Count(benchmark::State& state, const char* name) {
  if (!tok::data_available()) {
    state.SkipWithError("token data file not built");
    return;
  }
  auto enc = tok::get_encoding(name);
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Reset in each round so that the counter reports the tokens of one pass over the corpus,
    // whatever the number of iterations.
    tokens = 0;
    for (const auto& d : documents()) tokens += enc->count(d);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

// The same pass as BM_Count, but through encode, so the gap between the two shows what producing
// the tokens costs over counting them.
void BM_Encode(benchmark::State& state, const char* name) {
  if (!tok::data_available()) {
    state.SkipWithError("token data file not built");
    return;
  }
  auto enc = tok::get_encoding(name);
  for (auto _ : state) {
    for (const auto& d : documents()) benchmark::DoNotOptimize(enc->encode(d));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}

// Resident memory of both loaded tables (measured once, before any counting,
// in a process that has touched nothing else), with the load time.
void BM_LoadBoth(benchmark::State& state) {
  // Both values are static, so the baseline is read once, on first entry, and the value after
  // loading is kept from the first round that gets there.
  static long before = rss_kib();
  static long after = -1;
  if (!tok::data_available()) {
    state.SkipWithError("token data file not built");
    return;
  }
  for (auto _ : state) {
    auto a = tok::get_encoding("cl100k_base");
    auto b = tok::get_encoding("o200k_base");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    // Touch every table page once through a count of every byte value.
    std::string all;
    for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
    benchmark::DoNotOptimize(a->count(all) + b->count(all));
    if (after < 0) after = rss_kib();
  }
  // KiB to MiB: a growth of 20480 KiB is reported as 20.
  state.counters["rss_tables_mib"] = static_cast<double>(after - before) / 1024.0;
}

}  // namespace

// Benchmarks run in the order they are registered, so this one must stay first: once BM_Count has
// loaded a table or built the documents, the baseline would already contain them. A single
// iteration is enough, as only the first load can show the growth.
BENCHMARK(BM_LoadBoth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, cl100k_base, "cl100k_base")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, o200k_base, "o200k_base")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, cl100k_base, "cl100k_base")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Looked for before the benchmark library sees the arguments, so writing the corpus runs no
  // benchmark. The 15 is the length of "--write_corpus="; the rest of the argument is the path.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write_corpus=", 15) == 0) {
      std::FILE* f = std::fopen(argv[i] + 15, "wb");
      if (!f) {
        std::perror(argv[i] + 15);
        return 1;
      }
      for (const auto& d : documents()) {
        // The byte count is what lets a reader split the file, since the documents contain
        // newlines themselves and nothing follows their last byte. A document "Hello" is written
        // as 5, a newline and the five bytes.
        std::fprintf(f, "%zu\n", d.size());
        std::fwrite(d.data(), 1, d.size(), f);
      }
      std::fclose(f);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
