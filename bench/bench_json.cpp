// Throughput of the canonical JSON writer and the json.loads-compatible
// reader on a ~10 MB corpus of record-like objects (ids, kinds, nested
// attribute maps, non-ASCII text, floats). nlohmann's own dump and parse of
// the same corpus run beside them as an in-process peer; bench/compare_json.py
// sets both against CPython's json module.
//
//   bench_json --write_corpus=PATH   writes the corpus as canonical JSON and exits,
//                                    so that a peer can read the identical data.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/py/json.hpp"

namespace {

using vesk::py::Value;

class Rng : public vesk::bench::Rng {
 public:
  Rng() : vesk::bench::Rng(20240501ULL) {}
};

const char* const kKinds[] = {"CLM", "EVT", "ENT", "REL", "DOC", "OBS"};
const char* const kNamespaces[] = {"local.default", "team.alpha", "team.beta", "user.notes"};
const char* const kWords[] = {"memory", "context", "agent", "record", "claim", "source", "window",
                              "budget", "retrieval", "ranking", "summary", "evidence", "token",
                              "policy", "graph", "vector", "index", "cache", "planner", "merge"};
const char* const kUnicodeWords[] = {"caf\xC3\xA9", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                     "\xF0\x9F\x98\x80", "\xE2\x80\x94", "Stra\xC3\x9F\x65",
                                     "\xCE\xB1\xCE\xB2\xCE\xB3"};

template <std::size_t N>
const char* pick(Rng& rng, const char* const (&words)[N]) {
  return words[rng.below(N)];
}

std::string sentence(Rng& rng, std::size_t words) {
  std::string s;
  for (std::size_t k = 0; k < words; ++k) {
    if (k > 0) s += rng.below(12) == 0 ? "\n" : " ";
    const std::size_t r = rng.below(10);
    if (r < 2) {
      s += pick(rng, kUnicodeWords);
    } else if (r == 2) {
      s += "\"quoted\"\t";
    } else {
      s += pick(rng, kWords);
    }
  }
  return s;
}

Value make_record(Rng& rng, std::size_t index) {
  char id[32];
  std::snprintf(id, sizeof id, "rec:%08zx", index * 2654435761u % 0xFFFFFFFFu);
  char when[40];
  std::snprintf(when, sizeof when, "2024-05-%02zuT%02zu:%02zu:%02zu+00:00", 1 + rng.below(28), rng.below(24),
                rng.below(60), rng.below(60));
  Value prov = Value::array();
  for (std::size_t k = rng.below(4); k > 0; --k) prov.push_back("src:" + std::to_string(rng.below(100000)));
  Value tags = Value::array();
  for (std::size_t k = 1 + rng.below(4); k > 0; --k) tags.push_back(pick(rng, kWords));
  Value path = Value::array();
  for (std::size_t k = rng.below(6); k > 0; --k) path.push_back(static_cast<std::int64_t>(rng.below(1000)) - 500);
  Value attrs = Value::object();
  attrs["subject"] = pick(rng, kWords);
  attrs["predicate"] = pick(rng, kWords);
  attrs["object"] = sentence(rng, 3 + rng.below(6));
  attrs["score"] = rng.unit() * 100.0;
  attrs["count"] = static_cast<std::int64_t>(rng.below(1u << 30));
  attrs["tags"] = std::move(tags);
  attrs["nested"] = Value::object({{"depth", static_cast<std::int64_t>(rng.below(8))},
                                   {"path", std::move(path)},
                                   {"flag", rng.below(2) == 0},
                                   {"none", nullptr},
                                   {"ratio", static_cast<double>(rng.below(1000)) / 8.0}});
  Value rec = Value::object();
  rec["id"] = id;
  rec["kind"] = pick(rng, kKinds);
  rec["ns"] = pick(rng, kNamespaces);
  rec["scope"] = "project";
  rec["ver"] = "mirl/0.1";
  rec["conf"] = rng.unit();
  rec["created_at"] = when;
  rec["prov"] = std::move(prov);
  rec["attrs"] = std::move(attrs);
  rec["text"] = sentence(rng, 8 + rng.below(24));
  return rec;
}

// The corpus value and its canonical text, built once.
struct Corpus {
  Value value;
  std::string text;
  std::vector<std::string> record_texts;  // canonical text of each record
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    Rng rng;
    out.value = Value::array();
    std::size_t bytes = 0;
    for (std::size_t k = 0; bytes < 10u * 1000 * 1000; ++k) {
      Value rec = make_record(rng, k);
      out.record_texts.push_back(vesk::py::canonical_json(rec));
      bytes += out.record_texts.back().size() + 1;
      out.value.push_back(std::move(rec));
    }
    out.text = vesk::py::canonical_json(out.value);
    // The writers get the tree as the reader builds it, which is also how
    // the peer's tree comes about (its json.loads of the same text).
    out.value = vesk::py::json_loads(out.text);
    return out;
  }();
  return c;
}

void BM_canonical_json_write(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::string out = vesk::py::canonical_json(c.value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_canonical_json_write)->Unit(benchmark::kMillisecond);

// The reader's own time: each result is freed with the clock stopped.
void BM_json_loads(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto v = std::make_unique<Value>(vesk::py::json_loads(c.text));
    benchmark::DoNotOptimize(v.get());
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_json_loads)->Unit(benchmark::kMillisecond);

// Reading and then freeing the result, as a caller that drops it pays.
void BM_json_loads_and_free(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    Value v = vesk::py::json_loads(c.text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_json_loads_and_free)->Unit(benchmark::kMillisecond);

// The common case: one record at a time (payload hashing, stored rows).
void BM_canonical_json_per_record(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const Value& rec : c.value) {
      std::string out = vesk::py::canonical_json(rec);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_canonical_json_per_record)->Unit(benchmark::kMillisecond);

void BM_json_loads_per_record(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& text : c.record_texts) {
      Value v = vesk::py::json_loads(text);
      benchmark::DoNotOptimize(&v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_json_loads_per_record)->Unit(benchmark::kMillisecond);


// In-process peer: nlohmann's writer (insertion order, no sorting, so it does
// less work than the canonical writer) and its parser on the same text.
void BM_nlohmann_dump(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::string out = c.value.dump(-1, ' ', true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_nlohmann_dump)->Unit(benchmark::kMillisecond);

void BM_nlohmann_parse(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto v = std::make_unique<Value>(Value::parse(c.text));
    benchmark::DoNotOptimize(v.get());
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_nlohmann_parse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* const flag = "--write_corpus=";
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], flag, std::strlen(flag)) != 0) continue;
    const char* path = argv[k] + std::strlen(flag);
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
      std::perror(path);
      return 1;
    }
    const std::string& text = corpus().text;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) {
      std::perror(path);
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
