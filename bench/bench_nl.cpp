// Throughput of the two record compilers.
//
// BM_compile_nl compiles a deterministic ~5 MB conversational corpus (one
// "Name: ..." speaker turn per line, each line compiled as its own text, as
// turns arrive) with pattern enrichment on; an item is one proposition.
// BM_compile_dsl compiles a generated record DSL text; an item is one line.
// bench/compare_nl.py times CPython 3.12's re running the enrichment patterns
// over the same corpus.
//
//   bench_nl --write_corpus=PATH   writes the conversational corpus to PATH and exits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/dsl.hpp"
#include "vesk_runtime/nl.hpp"

namespace {

// 5u << 20 is 5,242,880 bytes. It is a lower bound: generation stops after the first whole turn
// that reaches it.
constexpr std::size_t kCorpusBytes = 5u << 20;

// The order and length of these lists are part of the corpus recipe. An entry is chosen by a
// random number modulo the list's length, so adding or moving a word changes the generated text.
const char* const kNames[] = {"Alice", "Bob", "Carmen", "Dmitri", "Elena", "Farid", "Grace", "Hiro",
                              "Ines", "Jonas", "Keiko", "Liam", "Maya", "Noah", "Olga", "Priya"};
const char* const kSurnames[] = {"Novak", "Okafor", "Lindqvist", "Moreau", "Tanaka", "Silva", "Brennan", "Kowalski"};
const char* const kPlaces[] = {"Berlin", "Lisbon", "Nairobi", "Osaka", "Toronto", "Valencia",
                               "Krakow", "Denver", "New York", "Buenos Aires", "Cape Town"};
const char* const kPets[] = {"Rex", "Luna", "Biscuit", "Pepper", "Milo", "Nala"};
const char* const kMonths[] = {"January", "Feb", "March", "Apr", "May", "June",
                               "Jul", "August", "Sep", "October", "Nov", "December"};
const char* const kFeelings[] = {"happy", "tired", "nervous", "proud", "relieved", "excited"};
const char* const kVenues[] = {"support group", "office", "park", "hall", "center", "library"};

std::string conversation_corpus() {
  std::mt19937_64 rng(20251215);  // the engine's sequence is fixed by the standard: the same corpus every run
  // Takes the remainder of one engine draw, giving 0 to n - 1; n must not be zero.
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto pick = [&](const auto& list) { return std::string(list[below(std::size(list))]); };
  // Both ends are included: num(1, 28) draws below(28), which is 0 to 27, and adds 1.
  auto num = [&](int lo, int hi) { return std::to_string(lo + static_cast<int>(below(static_cast<std::size_t>(hi - lo + 1)))); };
  auto sentence = [&]() -> std::string {
    // One draw chooses the template. The values are 0 to 11, so default stands for 11 alone; a new
    // case needs a larger bound here to be reached.
    switch (below(12)) {
      case 0: return "I moved to " + pick(kPlaces) + " last year.";
      case 1: return "We adopted a dog named " + pick(kPets) + ".";
      case 2: return "I went to the " + pick(kPlaces) + " " + pick(kVenues) + " on " + num(1, 28) + " " +
                     pick(kMonths) + " " + num(2015, 2024) + ".";
      case 3: return "I met " + pick(kNames) + " " + pick(kSurnames) + " at the " + pick(kVenues) + ", it was fun!";
      case 4: return "I felt " + pick(kFeelings) + " after running " + num(2, 42) + " kilometres.";
      // The fixed "-0" and "-1" keep month and day at two digits: months run from 01 to 09 and
      // days from 10 to 19, as in 2018-04-13.
      case 5: return "I learned that " + pick(kNames) + " visited " + pick(kPlaces) + " on " + num(2015, 2024) +
                     "-0" + num(1, 9) + "-1" + num(0, 9) + ".";
      case 6: return "My sister works in " + pick(kPlaces) + " now.";
      case 7: return "Did you see " + pick(kNames) + " at the " + pick(kPlaces) + " " + pick(kVenues) + "?";
      // Month comes first, then day. Stopping the day at 28 keeps the date valid in every month.
      case 8: return "The rent went up by " + num(50, 400) + " euros on " + num(1, 12) + "/" + num(1, 28) + "/" +
                     num(2019, 2024) + ".";
      case 9: return "We talked to " + pick(kNames) + " " + pick(kSurnames) + " about the trip.";
      case 10: return "I attended a workshop with " + num(3, 60) + " people in " + pick(kPlaces) + ".";
      default: return "That sounds great, " + pick(kNames) + "!";
    }
  };
  std::string s;
  // The size is tested between turns, so the last turn is never cut short and the text may run
  // past the target by part of one turn.
  while (s.size() < kCorpusBytes) {
    s += pick(kNames);
    s += ":";
    const std::size_t n = 1 + below(4);
    for (std::size_t i = 0; i < n; ++i) {
      s += " ";
      s += sentence();
    }
    s += "\n";
  }
  return s;
}

// Built on the first call and then kept for the whole run. turns() hands out views into this
// string, so it must stay unchanged.
const std::string& corpus() {
  static const std::string text = conversation_corpus();
  return text;
}

const std::vector<std::string_view>& turns() {
  static const std::vector<std::string_view> lines = [] {
    std::vector<std::string_view> out;
    std::string_view rest = corpus();
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      // If no newline is left, nl is npos and substr takes the whole remainder as the last turn.
      out.push_back(rest.substr(0, nl));
      // The corpus ends with a newline, so the remainder becomes empty after the last turn and no
      // empty turn is added.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
  }();
  return lines;
}

// Segments every turn once and caches the sum, which gives BM_compile_nl its item count without
// repeating the segmentation.
std::size_t proposition_count() {
  static const std::size_t count = [] {
    std::size_t n = 0;
    for (std::string_view t : turns()) n += vesk::derived_fact_context::segment_propositions(t).size();
    return n;
  }();
  return count;
}

void BM_compile_nl(benchmark::State& state) {
  const vesk::nl::CompileOptions options;
  const std::optional<std::string> enrich = std::string("1");
  std::size_t records = 0;
  for (auto _ : state) {
    // Reset on every pass, so the reported counter is the number of records from one pass over the
    // corpus and not a sum over all iterations.
    records = 0;
    for (std::string_view t : turns()) {
      vesk::mirl::IRBatch batch = vesk::nl::compile_nl_with_env(t, options, std::nullopt, enrich);
      records += batch.records.size();
      benchmark::DoNotOptimize(batch);
    }
  }
  // The timed region ends with the loop, so these calls cost nothing in the result. Totals are
  // iterations times the amount in one pass.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * proposition_count()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
  state.counters["propositions"] = static_cast<double>(proposition_count());
  state.counters["turns"] = static_cast<double>(turns().size());
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_compile_nl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each block writes 11 lines: one entity, six for the claim and four for the state. Every fourth
// block adds a three-line pack, so 20,000 blocks give 220,000 + 15,000 = 235,000 lines.
std::string dsl_text(std::size_t blocks) {
  std::mt19937_64 rng(7);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string s;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::string n = std::to_string(i);
    s += "entity service \"Service " + n + "\" as ent:s" + n + "\n";
    s += "claim clm:c" + n + ":\n";
    s += "  subject ent:s" + n + "\n";
    s += "  predicate runs_in\n";
    s += "  object \"region " + std::to_string(below(9)) + "\"\n";
    // Adding 1 keeps the digit between 1 and 9, so confidences run from 0.1 to 0.9.
    s += "  confidence 0." + std::to_string(1 + below(9)) + "\n";
    s += "  evidence [span:" + n + ", span:x" + n + "]\n";
    s += "state sta:s" + n + ":\n";
    s += "  target ent:s" + n + "\n";
    s += "  field level " + std::to_string(below(100)) + "\n";
    s += "  field name \"node " + n + "\"\n";
    if (i % 4 == 0) {
      s += "pack pack:p" + n + ":\n";
      s += "  include clm:c" + n + "\n";
      s += "  mode exact\n";
    }
  }
  return s;
}

void BM_compile_dsl(benchmark::State& state) {
  const std::string text = dsl_text(static_cast<std::size_t>(state.range(0)));
  // Lines are counted once, before timing, with the compiler's own line splitter, so the item
  // count follows its idea of a line.
  const std::size_t lines = vesk::dsl::dsl_lines(text).size();
  for (auto _ : state) {
    vesk::mirl::IRBatch batch = vesk::dsl::compile_dsl(text);
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
// The argument is the number of blocks passed to dsl_text, not a number of lines.
BENCHMARK(BM_compile_dsl)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

bool write_corpus(const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(corpus().data(), 1, corpus().size(), f) == corpus().size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result matters too, as buffered data may fail to reach the disk only at this point.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 15 is the length of "--write_corpus=", so the rest of the argument is the path. This is
    // handled before the benchmark library sees the arguments, as it would report the flag as
    // unrecognized.
    if (std::strncmp(argv[i], "--write_corpus=", 15) == 0) return write_corpus(argv[i] + 15) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  proposition_count();  // the corpus and its counts are built before timing starts
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
