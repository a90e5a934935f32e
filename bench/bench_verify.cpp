// verify_ir on a 100,000-record batch of every kind (references resolved in
// the batch, repeated symbols, an exact pack every 1,000 records), against
// building the batch's id map (IRBatch::by_id), the index every reference
// check needs, as the peer measured in the same run. Prints verify_ir's time
// as a multiple of the peer's.
//
// bench/compare_verify.py builds the same batch in the host interpreter and
// compares the two.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.hpp"

#include <cstdio>
#include <map>
#include <string>

#include "vesk_runtime/verify.hpp"

namespace {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Value;

// The program builds one fixed batch with make and holds it behind batch(), and both benchmarks
// read that same const object, so their times cover identical records. main builds the batch
// first, runs the benchmarks through a reporter that keeps a time under each benchmark's name,
// then looks both names up and divides. Since the batch depends only on the record index, every
// run measures the same input.
constexpr int kRecords = 100000;
constexpr const char* kTime = "2025-01-01T00:00:00+00:00";

std::string id_of(const char* prefix, int i) { return std::string(prefix) + std::to_string(i); }

// Record i of the batch; the recipe is mirrored in bench/compare_verify.py.
MIRLRecord make(int i, const std::vector<MIRLRecord>& earlier) {
  // References are computed from i instead of searched for, and they reach back only within the
  // same group of ten. For i = 14 the claim clm:14 has subject ent:13, provenance prov:12 and
  // evidence span:11, whose raw_id is raw:10. Changing the case order means changing these offsets
  // too.
  MIRLRecord r;
  r.created_at = kTime;
  r.updated_at = kTime;
  r.conf = 0.9;
  switch (i % 10) {
    case 0: r.id = id_of("raw:", i); r.kind = RecordKind::RAW; r.attrs = {{"content", "text " + std::to_string(i)}}; break;
    case 1:
      r.id = id_of("span:", i); r.kind = RecordKind::SPAN;
      r.attrs = {{"raw_id", id_of("raw:", i - 1)}, {"start", 0}, {"end", 4}};
      r.evidence = {id_of("raw:", i - 1)};
      break;
    case 2: r.id = id_of("prov:", i); r.kind = RecordKind::PROV; r.attrs = {{"activity", "compile"}}; break;
    case 3:
      r.id = id_of("ent:", i); r.kind = RecordKind::ENT;
      r.attrs = {{"entity_type", "person"}, {"label", "name " + std::to_string(i)}};
      r.prov = {id_of("prov:", i - 1)};
      break;
    case 4:
      r.id = id_of("clm:", i); r.kind = RecordKind::CLM;
      r.attrs = {{"subject", id_of("ent:", i - 1)}, {"predicate", "likes"}, {"object", "tea"}};
      r.prov = {id_of("prov:", i - 2)};
      r.evidence = {id_of("span:", i - 3)};
      break;
    case 5:
      r.id = id_of("rel:", i); r.kind = RecordKind::REL;
      // Both ends name the same entity, because each group of ten holds just one.
      r.attrs = {{"src", id_of("ent:", i - 2)}, {"predicate", "knows"}, {"dst", id_of("ent:", i - 2)}};
      break;
    case 6: r.id = id_of("evt:", i); r.kind = RecordKind::EVT; r.attrs = {{"actor", id_of("ent:", i - 3)}, {"action", "wrote"}}; break;
    case 7:
      r.id = id_of("sym:", i); r.kind = RecordKind::SYM;
      // Here i ends in 7, so i % 100 gives ten values, 7 to 97. Each symbol recurs 1,000 times in
      // the batch, always with the same expansion.
      r.attrs = {{"symbol", "$s" + std::to_string(i % 100)}, {"expansion", "expansion " + std::to_string(i % 100)}};
      break;
    case 8: r.id = id_of("sta:", i); r.kind = RecordKind::STA; r.attrs = {{"target", id_of("ent:", i - 5)}, {"fields", {{"k", i}}}}; break;
    default:
      if (i % 1000 == 999) {
        r.id = id_of("pack:", i); r.kind = RecordKind::PACK; r.status = vesk::mirl::Status::OBSERVED;
        Value refs = Value::array(), packed = Value::array();
        // Counts down so refs and packed are filled in batch order and stay parallel: pack:999
        // takes records 996, 997 and 998. The lookup needs earlier to hold every record before i.
        for (int back = 3; back >= 1; --back) {
          refs.push_back(earlier[i - back].id);
          packed.push_back(earlier[i - back].to_dict());
        }
        r.attrs = {{"mode", "exact"}, {"refs", refs}, {"payload", {{"records", packed}}}};
      } else {
        r.id = id_of("meta:", i); r.kind = RecordKind::META; r.attrs = {{"schema", "s/1"}};
      }
  }
  return r;
}

const IRBatch& batch() {
  static const IRBatch b = [] {
    IRBatch out;
    out.records.reserve(kRecords);
    // make finishes reading out.records before push_back changes it, so record i sees exactly i
    // earlier ones.
    for (int i = 0; i < kRecords; ++i) out.records.push_back(make(i, out.records));
    return out;
  }();
  return b;
}

void BM_verify_ir(benchmark::State& state) {
  const IRBatch& b = batch();
  for (auto _ : state) {
    auto report = vesk::verify::verify_ir(b);
    // A report with issues would time different work, so the run is marked as an error instead of
    // giving a figure.
    if (!report.issues.empty()) state.SkipWithError("the benchmark batch must verify clean");
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_verify_ir)->Unit(benchmark::kMillisecond);

void BM_peer_by_id(benchmark::State& state) {
  const IRBatch& b = batch();
  for (auto _ : state) {
    auto index = b.by_id();
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
// Both benchmarks use the same unit, so it cancels out when main divides their times.
BENCHMARK(BM_peer_by_id)->Unit(benchmark::kMillisecond);

using vesk::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  batch();  // built once, outside the measurements
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto v = reporter.times.find("BM_verify_ir");
  const auto p = reporter.times.find("BM_peer_by_id");
  // A benchmark filter on the command line can leave either name out, in which case no ratio is
  // printed.
  if (v != reporter.times.end() && p != reporter.times.end() && p->second > 0) {
    std::printf("verify_ir / by_id of the same %d records: %.3f\n", kRecords, v->second / p->second);
  }
  benchmark::Shutdown();
  return 0;
}
