// The batch text form of a 100,000-record batch: writing it (IRBatch::to_text),
// reading it (IRBatch::from_text), and both in a row, against writing and
// reading the same records' batch JSON with the container's own serializer
// (nlohmann dump/parse) as the peer measured in the same run. Prints the
// round trip's time as a ratio of the peer's.
//
//   bench_mirl --write_text=PATH   writes the batch text and exits
//
// bench/compare_mirl.py builds the same records in CPython 3.12 and compares
// this round trip with the host's json round trip of the same lines.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "vesk_runtime/mirl/model.hpp"

namespace {

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::mirl::Value;

constexpr int kRecords = 100000;
constexpr const char* kTime = "2025-03-04T05:06:07+00:00";

// Record i of the batch; the recipe is mirrored in bench/compare_mirl.py.
MIRLRecord make(int i) {
  static const char* const kPrefixes[] = {"clm", "ent", "span", "rel", "raw"};
  static const RecordKind kKinds[] = {RecordKind::CLM, RecordKind::ENT, RecordKind::SPAN, RecordKind::REL,
                                      RecordKind::RAW};
  const int k = i % 5;
  MIRLRecord r;
  r.id = std::string(kPrefixes[k]) + ":" + std::to_string((static_cast<long long>(i) * 7919) % kRecords);
  r.kind = kKinds[k];
  r.ns = "user.bench";
  r.created_at = kTime;
  r.updated_at = kTime;
  r.conf = (i % 1000) / 1000.0;
  r.status = i % 2 ? Status::OBSERVED : Status::ASSERTED;
  if (i % 3 == 0) r.t0 = "2025-01-01T00:00:00+00:00";
  r.prov = {"prov:compile:" + std::to_string(i % 97)};
  if (k == 0) r.evidence = {"span:" + std::to_string(i % 89)};
  r.ext = {{"source", "bench"}, {"n", i}};
  switch (k) {
    case 0:
      r.attrs = {{"subject", "ent:" + std::to_string(i % 1000)}, {"predicate", "likes"},
                 {"object", "green tea number " + std::to_string(i) + " caf\xC3\xA9"}};
      break;
    case 1:
      r.attrs = {{"entity_type", "person"}, {"label", "Person " + std::to_string(i)},
                 {"aliases", Value::array({"p" + std::to_string(i), "Zo\xC3\xAB"})}};
      break;
    case 2:
      r.attrs = {{"raw_id", "raw:" + std::to_string(i % 500)}, {"start", i % 300}, {"end", i % 300 + 40},
                 {"text", "The quick brown fox jumps over the lazy dog"}};
      break;
    case 3:
      r.attrs = {{"src", "ent:" + std::to_string(i % 1000)}, {"predicate", "knows"},
                 {"dst", "ent:" + std::to_string((i + 1) % 1000)}, {"weight", 0.5}};
      break;
    default:
      r.attrs = {{"content", "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(i)},
                 {"meta", {{"lang", "en"}, {"chars", 60}}}};
      break;
  }
  return r;
}

const IRBatch& batch() {
  static const IRBatch b = [] {
    IRBatch out;
    out.records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) out.records.push_back(make(i));
    return out;
  }();
  return b;
}

const std::string& batch_text() {
  static const std::string text = batch().to_text();
  return text;
}

void BM_to_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(batch().to_text());
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batch_text().size()));
}
BENCHMARK(BM_to_text)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_from_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IRBatch::from_text(batch_text()));
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batch_text().size()));
}
BENCHMARK(BM_from_text)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_text_round_trip(benchmark::State& state) {
  for (auto _ : state) {
    IRBatch back = IRBatch::from_text(batch().to_text());
    if (back.records.size() != static_cast<std::size_t>(kRecords)) state.SkipWithError("lost records");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_text_round_trip)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The peer: the same records' dictionary forms through nlohmann's own writer
// and parser (unsorted, UTF-8), which do no Python-compatible escaping.
void BM_peer_json_round_trip(benchmark::State& state) {
  const Value json = batch().to_json();
  for (auto _ : state) {
    std::string text = json.dump();
    Value back = Value::parse(text);
    if (back.size() != static_cast<std::size_t>(kRecords)) state.SkipWithError("lost records");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_peer_json_round_trip)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

using vesk::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write_text=", 13) == 0) {
      std::ofstream out(argv[i] + 13, std::ios::binary);
      out << batch_text();
      return out ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  batch_text();  // built once, outside the measurements
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.times.find("BM_text_round_trip");
  const auto peer = reporter.times.find("BM_peer_json_round_trip");
  if (ours != reporter.times.end() && peer != reporter.times.end() && ours->second > 0) {
    std::printf("peer JSON round trip / batch text round trip of the same %d records: %.2fx\n", kRecords,
                peer->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
