// search_batch against SQLite FTS5 bm25() in the same run, over generated
// conversational turns (RAW records with speaker, place, companion, topic and
// day), at 1,000, 10,000 and 100,000 records.
//
// For each size and each of 200 generated question/answer pairs (a question
// names the speaker and the topic of one turn, among common words):
//   - vesk: search_batch with include_raw, a BM25 index over the contents
//     (built once per size; the runtime builds one per recall), the 30 best
//     vector scores of a stand-in adapter (cosine of token counts), limit 10:
//     all four channels are scored and fused for every record (the questions
//     name no date, so the temporal channel is the validity-start score);
//   - FTS5: select rowid from an fts5 table matching the question's tokens
//     joined by OR, order by bm25() limit 10 (index built once per size).
// Prints per size the p50 and p95 latency of both, the ratio FTS5 p50 /
// vesk p50 (higher is better for vesk; the target at 10,000 records is at
// least 0.33, within 3x), the recall@10 of both and the index build times.
// A last pass at 10,000 records writes the turns as transcript lines
// ("Name: text") and reports the recall of both there too.
// --json=<path> also writes the figures as JSON (bench/compare_search.py);
// --quick leaves out the 100,000-record size.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "vesk_runtime/retrieval/search.hpp"

namespace {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
namespace r = vesk::retrieval;
using Clock = std::chrono::steady_clock;

constexpr int kQuestions = 200;

// Pronounceable made-up words, so every name is one token and none is a
// common English word.
std::string word(vesk::bench::Rng& rng, int syllables) {
  static const char* kOnset[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "tr", "st"};
  static const char* kVowel[] = {"a", "e", "i", "o", "u", "ai", "ou"};
  std::string out;
  for (int i = 0; i < syllables; ++i) {
    out += kOnset[rng.below(std::size(kOnset))];
    out += kVowel[rng.below(std::size(kVowel))];
  }
  return out;
}

std::vector<std::string> vocabulary(vesk::bench::Rng& rng, std::size_t n, int syllables) {
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string w = word(rng, syllables);
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

struct Turn {
  std::string speaker, place, friend_, topic, day;
};

struct Corpus {
  std::vector<MIRLRecord> records;
  std::vector<Turn> turns;
  std::vector<std::pair<std::string, std::size_t>> questions;  // question, answer position
};

Corpus make_corpus(std::size_t n, bool speaker_colon) {
  vesk::bench::Rng rng(0x5EA2C4 + n);
  const auto people = vocabulary(rng, 400, 2);
  const auto places = vocabulary(rng, 300, 3);
  const auto topics = vocabulary(rng, 500, 3);
  static const char* kFiller[] = {"honestly", "really", "again", "yesterday", "later", "because", "maybe", "anyway"};
  static const char* kVerbs[] = {"went to", "stopped by", "visited", "walked around", "met people at"};
  Corpus c;
  c.records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Turn t{people[rng.below(people.size())], places[rng.below(places.size())], people[rng.below(people.size())],
           topics[rng.below(topics.size())], "2024-" + std::to_string(1 + rng.below(12)) + "-" + std::to_string(10 + rng.below(18))};
    if (t.day.size() == 9) t.day.insert(5, "0");
    std::string text = t.speaker + (speaker_colon ? ": I " : " said I ") + kVerbs[rng.below(std::size(kVerbs))] + " " +
                       t.place + " with " + t.friend_ + " and we talked about " + t.topic + ", " +
                       kFiller[rng.below(std::size(kFiller))] + ".";
    MIRLRecord rec;
    rec.id = "raw:turn:" + std::to_string(i);
    rec.kind = RecordKind::RAW;
    rec.created_at = rec.updated_at = "2025-01-01T00:00:00+00:00";
    rec.t0 = t.day;
    rec.attrs = {{"speaker", t.speaker}, {"content", text}};
    c.records.push_back(std::move(rec));
    c.turns.push_back(std::move(t));
  }
  for (int q = 0; q < kQuestions; ++q) {
    const std::size_t a = rng.below(n);
    const Turn& t = c.turns[a];
    // Speaker and topic only: at 100,000 turns other turns share both now and then.
    c.questions.emplace_back("What did " + t.speaker + " say about " + t.topic + " that time?", a);
  }
  return c;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using vesk::bench::percentile;

struct Figures {
  std::size_t records;
  double vesk_p50, vesk_p95, fts_p50, fts_p95, vesk_recall, fts_recall, bm25_build_ms, fts_build_ms;
};

Figures run(std::size_t n, bool speaker_colon = false) {
  const Corpus c = make_corpus(n, speaker_colon);
  Figures f{};
  f.records = n;

  // vesk
  auto start = Clock::now();
  vesk::bm25::BM25Index index;
  for (const auto& rec : c.records) index.add(rec.id, rec.attrs["content"].get_ref<const std::string&>());
  f.bm25_build_ms = ms_since(start);
  // A stand-in for the vector adapter: the 30 best cosines of token counts
  // between the question and each turn, as an embedding of the texts would
  // roughly rank them. Computed outside the timed search.
  std::vector<std::unordered_map<std::string, double>> turn_counts(n);
  std::vector<double> turn_norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& t : vesk::bm25::_tokens(c.records[i].attrs["content"].get_ref<const std::string&>())) {
      turn_counts[i][t] += 1.0;
    }
    double sq = 0.0;
    for (const auto& [t, v] : turn_counts[i]) sq += v * v;
    turn_norms[i] = std::sqrt(sq);
  }
  auto adapter_scores = [&](const std::string& question) {
    std::unordered_map<std::string, double> q;
    for (const std::string& t : vesk::bm25::_tokens(question)) q[t] += 1.0;
    double qsq = 0.0;
    for (const auto& [t, v] : q) qsq += v * v;
    std::vector<std::pair<double, std::size_t>> ranked;
    for (std::size_t i = 0; i < n; ++i) {
      double dot = 0.0;
      for (const auto& [t, v] : q) {
        auto it = turn_counts[i].find(t);
        if (it != turn_counts[i].end()) dot += v * it->second;
      }
      ranked.emplace_back(dot / (std::sqrt(qsq) * turn_norms[i]), i);
    }
    std::partial_sort(ranked.begin(), ranked.begin() + std::min<std::size_t>(30, n), ranked.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    r::VectorScores out;
    for (std::size_t k = 0; k < std::min<std::size_t>(30, n); ++k) out[c.records[ranked[k].second].id] = ranked[k].first;
    return out;
  };
  r::RetrievalFlags flags;
  std::vector<double> times;
  int hits = 0;
  for (const auto& [question, answer] : c.questions) {
    const r::VectorScores vectors = adapter_scores(question);
    r::SearchRequest req;
    req.limit = 10;
    req.include_raw = true;
    req.bm25_index = &index;
    req.vector_scores = &vectors;
    req.flags = &flags;
    start = Clock::now();
    r::RankedSearch result = r::search_batch_ranked(c.records, question, req);
    times.push_back(ms_since(start));
    for (const auto& cand : result.candidates) hits += cand.record == answer ? 1 : 0;
  }
  f.vesk_p50 = percentile(times, 0.5);
  f.vesk_p95 = percentile(times, 0.95);
  f.vesk_recall = static_cast<double>(hits) / kQuestions;

  // FTS5
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "create virtual table turns using fts5(content)", nullptr, nullptr, nullptr);
  start = Clock::now();
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into turns (rowid, content) values (?, ?)", -1, &insert, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = c.records[i].attrs["content"].get_ref<const std::string&>();
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  f.fts_build_ms = ms_since(start);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "select rowid from turns where turns match ? order by bm25(turns) limit 10", -1, &query,
                     nullptr);
  times.clear();
  hits = 0;
  for (const auto& [question, answer] : c.questions) {
    std::string match;
    for (const std::string& t : vesk::bm25::_tokens(question)) {
      if (!match.empty()) match += " OR ";
      match += "\"" + t + "\"";
    }
    start = Clock::now();
    sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    std::vector<std::size_t> found;
    while (sqlite3_step(query) == SQLITE_ROW) found.push_back(static_cast<std::size_t>(sqlite3_column_int64(query, 0)));
    sqlite3_reset(query);
    times.push_back(ms_since(start));
    hits += std::count(found.begin(), found.end(), answer) > 0 ? 1 : 0;
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  f.fts_p50 = percentile(times, 0.5);
  f.fts_p95 = percentile(times, 0.95);
  f.fts_recall = static_cast<double>(hits) / kQuestions;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  std::vector<std::size_t> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--json=", 0) == 0) json_path = a.substr(7);
    if (a == "--quick") sizes = {1000, 10000};
  }
  std::vector<Figures> all;
  std::printf("%-9s %10s %10s %10s %10s %9s %9s %9s %11s %11s\n", "records", "vesk p50", "vesk p95", "fts5 p50",
              "fts5 p95", "ratio", "vesk r@10", "fts5 r@10", "bm25 build", "fts5 build");
  for (std::size_t n : sizes) {
    std::fprintf(stderr, "search benchmark: %zu records\n", n);
    Figures f = run(n);
    std::printf("%-9zu %8.3fms %8.3fms %8.3fms %8.3fms %8.2fx %9.3f %9.3f %9.1fms %9.1fms\n", f.records, f.vesk_p50,
                f.vesk_p95, f.fts_p50, f.fts_p95, f.fts_p50 / f.vesk_p50, f.vesk_recall, f.fts_recall, f.bm25_build_ms,
                f.fts_build_ms);
    all.push_back(f);
  }
  // Transcript lines "Name: text": the retrieval tokens keep the colon
  // ("name:"), so the speaker's name in a question no longer matches the
  // content's first word, while FTS5's tokenizer splits at the colon.
  std::fprintf(stderr, "search benchmark: 10000 records, \"Name: text\" turns\n");
  const Figures colon = run(10000, true);
  std::printf("%-9s %8.3fms %8.3fms %8.3fms %8.3fms %8.2fx %9.3f %9.3f   (turns written \"Name: text\")\n", "10000",
              colon.vesk_p50, colon.vesk_p95, colon.fts_p50, colon.fts_p95, colon.fts_p50 / colon.vesk_p50,
              colon.vesk_recall, colon.fts_recall);
  if (!json_path.empty()) {
    std::ofstream out(json_path);
    out << "[";
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Figures& f = all[i];
      out << (i ? "," : "") << "{\"records\":" << f.records << ",\"vesk_p50_ms\":" << f.vesk_p50
          << ",\"vesk_p95_ms\":" << f.vesk_p95 << ",\"fts5_p50_ms\":" << f.fts_p50 << ",\"fts5_p95_ms\":" << f.fts_p95
          << ",\"vesk_recall_at_10\":" << f.vesk_recall << ",\"fts5_recall_at_10\":" << f.fts_recall << "}";
    }
    out << ",{\"records\":10000,\"speaker_colon\":true,\"vesk_recall_at_10\":" << colon.vesk_recall
        << ",\"fts5_recall_at_10\":" << colon.fts_recall << "}]\n";
  }
  return 0;
}
