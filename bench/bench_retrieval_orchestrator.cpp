// RetrievalOrchestrator.search over stored records with the hash embedding,
// beside SQLite FTS5 over the same texts, in one run.
//
//   - latency: p50 and p95 of 200 generated questions at 10,000 and 100,000
//     stored claims, for the fused search in mode "hybrid" (sql and vector
//     legs, budget 10) and in mode "mix" (sql, vector and graph), and for
//     each leg's step inside the three-leg search, beside an FTS5 bm25()
//     query;
//   - the graph leg alone, on the plan and seeds of the three-leg search,
//     with its seed index beside the plain leg (the seed statement on every
//     search) in the same run, and the number of questions whose hits
//     differ (0 expected); and the SQL leg's fixed statement alone;
//   - recall@10: of the 200 questions, how many find their answer record in
//     the first ten fused candidates, against each leg alone (its first ten
//     hits) and FTS5's first ten rows.
//
// Both at the hash model's default 64 dimensions and at 1024, where far
// fewer words share a bucket (--dim=N runs one, --sizes=a,b other sizes).
//
// The questions are generated from the records: "What did <person> say
// regarding <topic>?" for one claim "<person> <verb> <topic> in session
// <n>". A third of the person names have one syllable and so occur inside
// longer words, as short names do; every twentieth record is a digest that
// names six earlier claims' people and topics in one long text; claims are
// one second apart, so newer records win the SQL leg's ties. A substring
// match alone therefore ranks near-misses beside the answer.
//
// --questions=N times the first N questions only; --keep-db leaves the
// stores behind. Prints one block per size and dimension and, with --json=<path>, the
// figures as JSON for bench/compare_retrieval_orchestrator.py. The ratio is
// FTS5's p50 over the hybrid search's p50.
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "vesk_runtime/models.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"
#include "vesk_runtime/retrieval_orchestrator/orchestrator.hpp"
#include "vesk_runtime/retrieval_orchestrator/seed_index.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/vector_adapters.hpp"

namespace {

namespace fs = std::filesystem;
namespace ro = vesk::retrieval_orchestrator;
namespace ad = vesk::retrieval_orchestrator::adapters;
using vesk::mirl::MIRLRecord;
using vesk::py::Value;
using Clock = std::chrono::steady_clock;

constexpr int kQuestions = 200;
// How many of the questions are timed (--questions=N); the corpus is the same at any count.
int g_timed = kQuestions;
constexpr std::int64_t kBudget = 10;

std::string syllables(vesk::bench::Rng& rng, int n) {
  static const char* kOnset[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"};
  static const char* kVowel[] = {"a", "e", "i", "o", "u"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += kOnset[rng.below(std::size(kOnset))];
    out += kVowel[rng.below(std::size(kVowel))];
  }
  return out;
}

struct Corpus {
  std::vector<MIRLRecord> records;
  std::vector<std::string> texts;  // what FTS5 indexes: the claim as a sentence
  std::vector<std::string> questions;
  std::vector<std::string> answers;  // record id per question
};

Corpus make_corpus(std::size_t n) {
  vesk::bench::Rng rng(0x5EED0 + n);
  std::vector<std::string> people, topics;
  for (int i = 0; i < 300; ++i) {
    // About a third of the names have one syllable and so occur inside longer words.
    std::string who = syllables(rng, i % 3 == 0 ? 1 : 2);
    who[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(who[0])));
    people.push_back(who);
  }
  for (int i = 0; i < 400; ++i) topics.push_back(syllables(rng, 2) + " " + syllables(rng, 3));
  static const char* kVerbs[] = {"likes", "studies", "talked about", "wrote a note on", "asked about"};
  Corpus c;
  c.records.reserve(n);
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::size_t> claims;  // the records that are single claims, not digests
  for (std::size_t i = 0; i < n; ++i) {
    std::string who = people[rng.below(people.size())];
    std::string topic = topics[rng.below(topics.size())];
    std::string verb = kVerbs[rng.below(std::size(kVerbs))];
    const bool digest = i % 20 == 19 && !claims.empty();
    if (digest) {
      // A digest names six earlier claims' people and topics in one long text.
      who = "Digest";
      verb = "summarizes";
      topic.clear();
      for (int k = 0; k < 6; ++k) {
        const auto& key = keys[claims[rng.below(claims.size())]];
        topic += (k ? ", " : "") + key.first + " on " + key.second;
      }
    } else {
      claims.push_back(i);
    }
    char id[32];
    std::snprintf(id, sizeof id, "clm:%07zu", i);
    MIRLRecord r = vesk::mirl::make_record(id, vesk::mirl::RecordKind::CLM);
    r.ns = "bench.orch";
    r.scope = "project";
    // One claim a second: newer claims win the SQL leg's ties.
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2025-01-%02zuT%02zu:%02zu:%02zu+00:00", 1 + i / 86400, i / 3600 % 24,
                  i / 60 % 60, i % 60);
    r.created_at = r.updated_at = stamp;
    Value attrs = Value::object();
    attrs["subject"] = who;
    attrs["predicate"] = verb;
    attrs["object"] = topic + " in session " + std::to_string(i);
    r.attrs = std::move(attrs);
    c.texts.push_back(who + " " + verb + " " + topic + " in session " + std::to_string(i));
    c.records.push_back(std::move(r));
    keys.emplace_back(who, topic);
  }
  for (int q = 0; q < kQuestions; ++q) {
    const std::size_t i = claims[rng.below(claims.size())];
    c.questions.push_back("What did " + keys[i].first + " say regarding " + keys[i].second + "?");
    c.answers.push_back(c.records[i].id);
  }
  return c;
}

// The resident set of this process in MiB (from /proc/self/statm).
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double p50 = 0, p95 = 0;
};
Spread spread(const std::vector<double>& v) { return {vesk::bench::percentile(v, 0.5), vesk::bench::percentile(v, 0.95)}; }

struct Figures {
  std::size_t records = 0;
  std::int64_t dimension = 0;
  std::map<std::string, Spread> legs;  // each leg's step inside the fused search
  Spread fused, mix, fts;
  std::map<std::string, int> leg_hits;  // questions whose answer is in the leg's first ten hits
  int fused_hits = 0, mix_hits = 0, fts_hits = 0;
  // The graph leg alone on the plan and seeds of the three-leg search: with
  // its seed index, and the plain leg (its seed statement on every search)
  // beside it; the SQL leg's fixed statement alone on the same plans.
  Spread graph_fast, graph_plain, sql_alone;
  double graph_first_ms = 0;  // the first search, which runs the seed statement
  double graph_fill_ms = 0;   // the second, which fills the seed index
  double graph_index_mib = 0;  // what that fill added to the resident set
  int graph_mismatches = 0;   // questions whose fast and plain hits differ
};

std::int64_t leg_limit(const ro::RetrievalPlan& plan, const std::string& name) {
  for (const auto& leg : plan.legs) {
    if (leg.name == name) return leg.limit;
  }
  return 0;
}

template <class Ids>
bool contains(const Ids& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// FTS5 over the claim sentences: the peer of the same run.
struct Fts {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  explicit Fts(const std::vector<std::string>& texts) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "create virtual table m using fts5(content); begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "insert into m(rowid, content) values (?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, texts[i].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "select rowid from m where m match ? order by bm25(m) limit 10", -1, &select, nullptr);
  }
  ~Fts() {
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  // Any of the question's words, ranked by bm25().
  std::vector<sqlite3_int64> query(const std::string& question) {
    std::string match, word;
    for (char ch : question + " ") {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        word += ch;
      } else if (!word.empty()) {
        match += (match.empty() ? "\"" : " OR \"") + word + "\"";
        word.clear();
      }
    }
    std::vector<sqlite3_int64> rows;
    sqlite3_bind_text(select, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(select, 0));
    sqlite3_reset(select);
    return rows;
  }
};

Figures measure(std::size_t n, const fs::path& dir, std::int64_t dimension) {
  Corpus c = make_corpus(n);
  const std::string db = (dir / ("orchestrator-" + std::to_string(n) + ".db")).string();
  auto store = std::make_shared<vesk::storage::SQLiteStore>(db);
  auto model = std::make_shared<vesk::models::HashEmbeddingModel>("hash-bow-v1", dimension);
  auto vectors = std::make_shared<vesk::vector_adapters::SQLiteVectorAdapter>(db, model);
  for (std::size_t start = 0; start < c.records.size(); start += 2000) {
    vesk::mirl::IRBatch batch;
    const std::size_t end = std::min(c.records.size(), start + 2000);
    batch.records.assign(c.records.begin() + static_cast<std::ptrdiff_t>(start),
                         c.records.begin() + static_cast<std::ptrdiff_t>(end));
    store->persist_ir(batch);
    vectors->index_records(batch.records);
  }
  auto sql = std::make_shared<ad::SQLiteIRAdapter>(store);
  auto semantic = std::make_shared<ad::VeskVectorSearchAdapter>(store, vectors);
  auto graph = std::make_shared<ad::SQLiteGraphAdapter>(store);
  ro::RetrievalOrchestrator orchestrator(sql, semantic, graph);

  ro::planner::PlanOptions options;  // "hybrid": the sql and vector legs
  options.budget = kBudget;
  ro::planner::PlanOptions all_legs = options;  // "mix": sql, vector and graph
  all_legs.mode = "mix";
  Figures f;
  f.records = n;
  f.dimension = dimension;
  std::map<std::string, std::vector<double>> leg_ms;
  std::vector<double> fused_ms, mix_ms, fts_ms, graph_fast_ms, graph_plain_ms, sql_alone_ms;
  orchestrator.execute(c.questions[0], options);  // first load of the vector cache, outside the timing
  {
    // The first graph search runs the seed statement and the second fills
    // the seed index: both timed apart, outside the percentiles.
    const ro::RetrievalPlan plan = orchestrator.plan(c.questions[0], all_legs);
    auto start = Clock::now();
    graph->search(plan, leg_limit(plan, "graph"), {});
    f.graph_first_ms = ms_since(start);
    const double before = resident_mib();
    start = Clock::now();
    graph->search(plan, leg_limit(plan, "graph"), {});
    f.graph_fill_ms = ms_since(start);
    f.graph_index_mib = resident_mib() - before;
  }
  for (int q = 0; q < g_timed; ++q) {
    const std::string& question = c.questions[q];
    auto start = Clock::now();
    const ro::RetrievalSearchResult result = orchestrator.search(question, options);
    fused_ms.push_back(ms_since(start));
    std::vector<std::string> fused_ids;
    for (const auto& cand : result.candidates) fused_ids.push_back(cand.record.id);
    if (contains(fused_ids, c.answers[q])) ++f.fused_hits;

    // The three-leg search as the search runs it, with each leg's step as
    // the search's trace reports it, and each leg's first ten hits: what
    // that leg alone answers (the SQL leg orders its rows fully before the
    // limit cuts them, so these are its first ten at any limit).
    start = Clock::now();
    const ro::ExecutionResult run = orchestrator.execute(question, all_legs);
    mix_ms.push_back(ms_since(start));
    std::vector<std::string> mix_ids;
    for (std::size_t i = 0; i < run.ranked.size() && i < static_cast<std::size_t>(kBudget); ++i) {
      mix_ids.push_back(run.ranked[i].record.id);
    }
    if (contains(mix_ids, c.answers[q])) ++f.mix_hits;
    for (const auto& [leg, ms] : run.leg_latency_ms) leg_ms[leg].push_back(ms);

    // The graph leg alone, with the seeds the three-leg search handed it,
    // fast and plain in turn; the SQL leg alone on the same plan.
    std::vector<std::string> seeds;
    if (run.plan.semantic_graph_seeding) {
      for (const auto& [leg, hits] : run.leg_hits) {
        if (leg != "vector") continue;
        for (const auto& hit : hits) seeds.push_back(hit.record.id);
      }
    }
    const std::int64_t graph_limit = leg_limit(run.plan, "graph");
    start = Clock::now();
    const std::vector<ro::LegHit> fast = graph->search(run.plan, graph_limit, seeds);
    graph_fast_ms.push_back(ms_since(start));
    ad::_set_graph_seed_index(false);
    start = Clock::now();
    const std::vector<ro::LegHit> plain = graph->search(run.plan, graph_limit, seeds);
    graph_plain_ms.push_back(ms_since(start));
    ad::_set_graph_seed_index(true);
    if (fast != plain) ++f.graph_mismatches;
    start = Clock::now();
    sql->search(run.plan, leg_limit(run.plan, "sql"));
    sql_alone_ms.push_back(ms_since(start));
    for (const auto& [leg, hits] : run.leg_hits) {
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < hits.size() && i < static_cast<std::size_t>(kBudget); ++i) {
        ids.push_back(hits[i].record.id);
      }
      f.leg_hits[leg] += contains(ids, c.answers[q]) ? 1 : 0;
    }
  }
  store->close();

  Fts fts(c.texts);
  for (int q = 0; q < g_timed; ++q) {
    const auto start = Clock::now();
    const auto rows = fts.query(c.questions[q]);
    fts_ms.push_back(ms_since(start));
    std::vector<std::string> ids;
    for (auto row : rows) ids.push_back(c.records[static_cast<std::size_t>(row)].id);
    if (contains(ids, c.answers[q])) ++f.fts_hits;
  }
  for (const auto& [leg, ms] : leg_ms) f.legs[leg] = spread(ms);
  f.fused = spread(fused_ms);
  f.mix = spread(mix_ms);
  f.fts = spread(fts_ms);
  f.graph_fast = spread(graph_fast_ms);
  f.graph_plain = spread(graph_plain_ms);
  f.sql_alone = spread(sql_alone_ms);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  bool keep_db = false;  // --keep-db: leave the stores behind for EXPLAIN QUERY PLAN and the like
  std::vector<std::size_t> sizes = {10000, 100000};
  // The hash model's default 64 dimensions, and 1024, where far fewer words
  // share a bucket.
  std::vector<std::int64_t> dimensions = {64, 1024};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--json=", 0) == 0) json_path = a.substr(7);
    if (a == "--quick") sizes = {2000};
    if (a == "--keep-db") keep_db = true;
    if (a.rfind("--questions=", 0) == 0) g_timed = std::clamp(std::stoi(a.substr(12)), 1, kQuestions);
    if (a.rfind("--dim=", 0) == 0) dimensions = {std::stoll(a.substr(6))};
    if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      for (std::size_t pos = 8; pos < a.size();) {
        const std::size_t comma = std::min(a.find(',', pos), a.size());
        sizes.push_back(std::stoul(a.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("vesk-bench-orchestrator-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("RetrievalOrchestrator.search, modes hybrid and mix, budget %lld, %d questions\n",
              static_cast<long long>(kBudget), g_timed);
  std::vector<Figures> all;
  for (std::int64_t dimension : dimensions)
  for (std::size_t n : sizes) {
    const Figures f = measure(n, dir, dimension);
    all.push_back(f);
    std::printf("%zu records, hash embedding of %lld dimensions:\n", f.records, static_cast<long long>(dimension));
    for (const auto& [leg, s] : f.legs) std::printf("  leg %-7s p50 %8.2f ms  p95 %8.2f ms\n", leg.c_str(), s.p50, s.p95);
    std::printf("  fused       p50 %8.2f ms  p95 %8.2f ms  (hybrid: sql and vector)\n", f.fused.p50, f.fused.p95);
    std::printf("  fused mix   p50 %8.2f ms  p95 %8.2f ms  (sql, vector and graph)\n", f.mix.p50, f.mix.p95);
    std::printf("  fts5 bm25   p50 %8.3f ms  p95 %8.3f ms  (ratio fts5/fused p50 %.3fx)\n", f.fts.p50, f.fts.p95,
                f.fts.p50 / f.fused.p50);
    std::printf("  graph leg alone p50 %8.2f ms  p95 %8.2f ms  (seed index; the first search %.0f ms, the second, "
                "which fills it, %.0f ms and %.0f MiB)\n",
                f.graph_fast.p50, f.graph_fast.p95, f.graph_first_ms, f.graph_fill_ms, f.graph_index_mib);
    std::printf("  graph plain     p50 %8.2f ms  p95 %8.2f ms  (seed statement each search; ratio plain/fast p50 "
                "%.1fx; %d of %d questions differ)\n",
                f.graph_plain.p50, f.graph_plain.p95, f.graph_plain.p50 / f.graph_fast.p50, f.graph_mismatches,
                g_timed);
    std::printf("  sql leg alone   p50 %8.2f ms  p95 %8.2f ms  (its fixed statement; ratio fts5/sql p50 %.3fx)\n",
                f.sql_alone.p50, f.sql_alone.p95, f.fts.p50 / f.sql_alone.p50);
    std::printf("  recall@10: fused %.3f, fused mix %.3f", f.fused_hits / double(g_timed),
                f.mix_hits / double(g_timed));
    for (const auto& [leg, hits] : f.leg_hits) std::printf(", %s leg alone %.3f", leg.c_str(), hits / double(g_timed));
    std::printf(", fts5 %.3f\n", f.fts_hits / double(g_timed));
  }
  if (keep_db) {
    std::fprintf(stderr, "stores kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  if (!json_path.empty()) {
    std::ofstream out(json_path);
    out << "{\"questions\":" << g_timed << ",\"sizes\":[";
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Figures& f = all[i];
      out << (i ? "," : "") << "{\"records\":" << f.records << ",\"dimension\":" << f.dimension << ",\"legs\":{";
      bool first = true;
      for (const auto& [leg, s] : f.legs) {
        out << (first ? "" : ",") << "\"" << leg << "\":{\"p50_ms\":" << s.p50 << ",\"p95_ms\":" << s.p95 << "}";
        first = false;
      }
      out << "},\"fused_p50_ms\":" << f.fused.p50 << ",\"fused_p95_ms\":" << f.fused.p95
          << ",\"mix_p50_ms\":" << f.mix.p50 << ",\"mix_p95_ms\":" << f.mix.p95
          << ",\"fts5_p50_ms\":" << f.fts.p50 << ",\"fts5_p95_ms\":" << f.fts.p95
          << ",\"graph_alone_p50_ms\":" << f.graph_fast.p50 << ",\"graph_alone_p95_ms\":" << f.graph_fast.p95
          << ",\"graph_plain_p50_ms\":" << f.graph_plain.p50 << ",\"graph_plain_p95_ms\":" << f.graph_plain.p95
          << ",\"graph_first_ms\":" << f.graph_first_ms << ",\"graph_fill_ms\":" << f.graph_fill_ms << ",\"graph_index_mib\":" << f.graph_index_mib << ",\"graph_mismatches\":" << f.graph_mismatches
          << ",\"sql_alone_p50_ms\":" << f.sql_alone.p50 << ",\"sql_alone_p95_ms\":" << f.sql_alone.p95
          << ",\"recall_fused\":" << f.fused_hits / double(g_timed)
          << ",\"recall_mix\":" << f.mix_hits / double(g_timed);
      for (const auto& [leg, hits] : f.leg_hits) out << ",\"recall_" << leg << "\":" << hits / double(g_timed);
      out << ",\"recall_fts5\":" << f.fts_hits / double(g_timed) << "}";
    }
    out << "]}\n";
  }
  return 0;
}
