// pack_records in context mode over a seeded 10,000-record corpus (claims,
// states, events, relations, entities and symbol records whose provenance and
// evidence ids repeat document keys) at the budgets 512, 8,000 and 60,000,
// against the exact pack of the same records as the peer measured in the same
// run (every record whole as cost JSON, counted once). Prints records per
// second, the time ratio, and the token savings of each context pack against
// the exact pack and against minified JSON of the records it admitted, all
// counted with the one exact counter.
//
// bench/compare_pack.py runs the same packing written in CPython beside the
// extension.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.hpp"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "vesk_runtime/pack.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Value;

constexpr int kRecords = 10000;
constexpr const char* kTime = "2025-01-01T00:00:00+00:00";
constexpr std::int64_t kBudgets[] = {512, 8000, 60000};

const char* const kPredicates[] = {"uses", "maintains", "depends_on", "owns", "prefers", "reviewed"};
const char* const kWords[] = {"knowledge graph", "sqlite", "the parser", "retrieval policy", "memory", "context window",
                              "tea", "release notes", "vector index", "budget"};

// Record i of the corpus; the recipe is mirrored in bench/compare_pack.py.
MIRLRecord make(int i, vesk::bench::Rng& rng) {
  MIRLRecord r;
  r.created_at = kTime;
  r.updated_at = kTime;
  r.conf = 0.9;
  const std::string doc = "doc-" + std::to_string(i / 50) + "-quarterly-notes";
  const std::string entity = "ent:" + std::to_string(rng.below(200));
  r.prov = {"prov:compile:" + doc};
  r.evidence = {"span:" + doc + ":" + std::to_string(i % 50)};
  const std::string word = kWords[rng.below(10)];
  const std::string predicate = kPredicates[rng.below(6)];
  switch (i % 10) {
    case 4:
      r.id = "sta:" + std::to_string(i);
      r.kind = RecordKind::STA;
      r.attrs = {{"target", entity}, {"fields", {{"status", word}, {"version", static_cast<int>(rng.below(9))}}}};
      break;
    case 5:
      r.id = "evt:" + std::to_string(i);
      r.kind = RecordKind::EVT;
      r.attrs = {{"actor", entity}, {"action", predicate}, {"object", word}};
      break;
    case 6:
      r.id = "rel:" + std::to_string(i);
      r.kind = RecordKind::REL;
      r.attrs = {{"src", entity}, {"predicate", predicate}, {"dst", "ent:" + std::to_string(rng.below(200))}};
      break;
    case 7:
      r.id = "ent:" + std::to_string(i / 10 % 200);
      r.kind = RecordKind::ENT;
      r.attrs = {{"entity_type", "service"}, {"label", "Service " + std::to_string(i / 10 % 200)}};
      r.prov.clear();
      r.evidence.clear();
      break;
    case 8:
      r.id = "sym:" + std::to_string(i);
      r.kind = RecordKind::SYM;
      r.attrs = {{"symbol", "w" + std::to_string(i / 10 % 10)}, {"expansion", kWords[i / 10 % 10]}, {"ambiguity", 0.0}};
      r.prov.clear();
      r.evidence.clear();
      break;
    default:
      r.id = "clm:" + std::to_string(i);
      r.kind = RecordKind::CLM;
      r.attrs = {{"subject", entity}, {"predicate", predicate}, {"object", word}};
  }
  return r;
}

const std::vector<MIRLRecord>& corpus() {
  static const std::vector<MIRLRecord> records = [] {
    vesk::bench::Rng rng(11);
    std::vector<MIRLRecord> out;
    out.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) out.push_back(make(i, rng));
    return out;
  }();
  return records;
}

void BM_pack_context(benchmark::State& state) {
  const auto& records = corpus();
  for (auto _ : state) {
    auto pack = vesk::pack::pack_records(records, "general", state.range(0));
    benchmark::DoNotOptimize(pack);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_pack_context)->Arg(512)->Arg(8000)->Arg(60000)->Unit(benchmark::kMillisecond);

void BM_peer_pack_exact(benchmark::State& state) {
  const auto& records = corpus();
  for (auto _ : state) {
    auto pack = vesk::pack::pack_records(records, "general", 512, "exact");
    benchmark::DoNotOptimize(pack);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_peer_pack_exact)->Unit(benchmark::kMillisecond);

// Token savings of a context pack against the exact pack and minified JSON of
// the records it admitted.
void print_savings(std::int64_t budget) {
  const auto& records = corpus();
  const auto context = vesk::pack::pack_records(records, "general", budget);
  const std::unordered_set<std::string> admitted(context.refs.begin(), context.refs.end());
  std::vector<MIRLRecord> kept;
  for (const auto& r : records) {
    if (admitted.count(r.id) != 0) kept.push_back(r);
  }
  const auto exact = vesk::pack::pack_records(kept, "general", budget, "exact");
  Value list = Value::array();
  for (const auto& r : kept) list.push_back(r.to_dict());
  const std::int64_t minified = vesk::mirl::token_count(vesk::py::compact_json(list));
  // The overflow list is not budgeted; its share shows how much of the cost it is.
  Value without_overflow = context.payload;
  without_overflow.erase("overflow");
  std::printf("budget %6lld: %5zu records admitted, context %7lld tokens (%lld without the overflow list), "
              "exact %8lld (%.2fx), minified JSON %8lld (%.2fx)\n",
              static_cast<long long>(budget), kept.size(), static_cast<long long>(context.token_cost),
              static_cast<long long>(vesk::pack::cost_tokens(without_overflow)),
              static_cast<long long>(exact.token_cost),
              static_cast<double>(exact.token_cost) / static_cast<double>(std::max<std::int64_t>(context.token_cost, 1)),
              static_cast<long long>(minified),
              static_cast<double>(minified) / static_cast<double>(std::max<std::int64_t>(context.token_cost, 1)));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus();
  const auto counter = vesk::tokenization::count_tokens_with_label("x");
  std::printf("token counter: %s\n", counter.second.c_str());
  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto peer = reporter.times.find("BM_peer_pack_exact");
  for (std::int64_t budget : kBudgets) {
    const auto ours = reporter.times.find("BM_pack_context/" + std::to_string(budget));
    if (ours == reporter.times.end() || ours->second <= 0) continue;
    // Times are in the benchmark's unit (milliseconds).
    std::printf("pack_records context, budget %lld: %.0f records/s", static_cast<long long>(budget),
                kRecords / (ours->second / 1e3));
    if (peer != reporter.times.end()) std::printf(", exact pack / context pack time: %.3f", peer->second / ours->second);
    std::printf("\n");
  }
  for (std::int64_t budget : kBudgets) print_savings(budget);
  print_savings(100000000);
  benchmark::Shutdown();
  return 0;
}
