// The public memory API over one VeskRuntime beside SQLite FTS5, in one run.
//
//   - remember: memories per second through public_api::remember (compile,
//     verify, persist with the graph projection, vector indexing), on a
//     fresh file database;
//   - recall and context: p50 and p95 latency of 200 generated questions at
//     1,000, 10,000 and 100,000 memories in one namespace (the store filled
//     through the runtime's own write path in batches), beside an FTS5
//     bm25() query over the same texts on the same machine.
//
// Prints one line per size and, with --json=<path>, the figures as JSON for
// bench/compare_runtime.py. The ratio is FTS5's p50 over recall's p50
// (target at 10,000 memories: at least 0.2, i.e. within 5x).
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "vesk_runtime/public_api.hpp"
#include "vesk_runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace pa = vesk::public_api;
using vesk::py::Value;
using Clock = std::chrono::steady_clock;

// Each size is asked this many questions, so only about the ten slowest samples lie above p95.
constexpr int kQuestions = 200;

// Joins one onset and one vowel per syllable, so a word is lowercase letters only, two to four per
// syllable, and holds no space or punctuation that would split it into several search tokens.
std::string word(vesk::bench::Rng& rng, int syllables) {
  static const char* kOnset[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "tr"};
  static const char* kVowel[] = {"a", "e", "i", "o", "u", "ai", "ou"};
  std::string out;
  for (int i = 0; i < syllables; ++i) {
    out += kOnset[rng.below(std::size(kOnset))];
    out += kVowel[rng.below(std::size(kVowel))];
  }
  return out;
}

struct Corpus {
  std::vector<std::string> texts;
  std::vector<std::string> questions;
};

// The seed depends on n alone, so each size draws from its own seed. n must be at least 1, because
// every question picks one of the generated texts.
Corpus make_corpus(std::size_t n) {
  vesk::bench::Rng rng(0xC0FFEE + n);
  std::vector<std::string> people, topics;
  // Draws are not checked for repeats, so either pool may hold fewer distinct words than its size.
  for (int i = 0; i < 400; ++i) people.push_back(word(rng, 2));
  for (int i = 0; i < 500; ++i) topics.push_back(word(rng, 3));
  static const char* kVerbs[] = {"likes", "studies", "talked about", "wrote a note on", "asked about"};
  Corpus c;
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::size_t i = 0; i < n; ++i) {
    // Copied, because the first letter is capitalised next and the pool entry must stay lowercase
    // for later draws.
    std::string who = people[rng.below(people.size())];
    who[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(who[0])));
    const std::string& topic = topics[rng.below(topics.size())];
    // The running number keeps every text distinct even when the name, verb and topic all repeat.
    c.texts.push_back(who + " " + kVerbs[rng.below(std::size(kVerbs))] + " " + topic + " in session " +
                      std::to_string(i) + ".");
    keys.emplace_back(who, topic);
  }
  for (int q = 0; q < kQuestions; ++q) {
    // Taking name and topic from one stored pair means at least one text contains both. The same
    // pair can be drawn for several questions.
    const auto& k = keys[rng.below(n)];
    c.questions.push_back("What about " + k.first + " and " + k.second + "?");
  }
  return c;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fills the runtime with one memory per text, through its write path, in batches.
void fill(vesk::runtime::VeskRuntime& rt, const std::vector<std::string>& texts) {
  vesk::mirl::IRBatch batch;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index gives each text its own source reference.
    auto compiled = rt.compile_nl(texts[i], "bench://memory/" + std::to_string(i), "sdk.default", "thread");
    for (auto& r : compiled.records) batch.records.push_back(std::move(r));
    // The size is checked after all records of a text are added, so a text is never split between
    // batches and a batch can pass 2000: at three records per text, the 667th text brings it to
    // 2001 and triggers the write. The second condition writes the remainder after the last text.
    if (batch.records.size() >= 2000 || i + 1 == texts.size()) {
      rt.persist_ir(batch);
      // The batch object is reused, so without this the records already written would be passed on
      // again.
      batch.records.clear();
    }
  }
}

struct Figures {
  std::size_t memories;
  double recall_p50, recall_p95, context_p50, context_p95, fts_p50, fts_p95;
};

Figures measure(std::size_t n, const fs::path& dir) {
  const Corpus c = make_corpus(n);
  const std::string db = (dir / ("runtime-" + std::to_string(n) + ".db")).string();
  vesk::runtime::RuntimeOptions options;
  options.store_path = db;
  vesk::runtime::VeskRuntime rt(options);
  fill(rt, c.texts);

  Figures f{n, 0, 0, 0, 0, 0, 0};
  std::vector<double> recall_ms, context_ms, fts_ms;
  pa::recall(rt, Value{{"query", c.questions[0]}});  // first load and flags, outside the timing
  for (const auto& q : c.questions) {
    auto start = Clock::now();
    pa::recall(rt, Value{{"query", q}, {"limit", 10}});
    recall_ms.push_back(ms_since(start));
    // Restarted so the context figure excludes the recall call before it.
    start = Clock::now();
    pa::context(rt, Value{{"query", q}, {"limit", 10}});
    context_ms.push_back(ms_since(start));
  }
  // Closed before the FTS5 half starts, so the runtime is not open while the other engine is
  // timed.
  rt.close();

  sqlite3* fts = nullptr;
  sqlite3_open(":memory:", &fts);
  sqlite3_exec(fts, "create virtual table m using fts5(content)", nullptr, nullptr, nullptr);
  // One transaction around all inserts avoids a commit per row.
  sqlite3_exec(fts, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(fts, "insert into m(content) values (?)", -1, &ins, nullptr);
  for (const auto& t : c.texts) {
    sqlite3_bind_text(ins, 1, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    // A stepped statement must be reset before its parameter can be bound again.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(fts, "commit", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  // FTS5's bm25() gives better matches lower values, so ascending order puts the best first. The
  // limit equals the one passed to recall and context.
  sqlite3_prepare_v2(fts, "select rowid, content from m where m match ? order by bm25(m) limit 10", -1, &sel, nullptr);
  for (const auto& q : c.questions) {
    std::string match;
    std::string token;
    // A token is flushed only on a non-alphanumeric character, so the added space ends a token
    // that reaches the end of the text. "What about Bado and kelimu?" becomes "What" OR "about" OR
    // "Bado" OR "and" OR "kelimu", the quotes making each word a plain string instead of query
    // syntax.
    for (char ch : q + " ") {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        token += ch;
      } else if (!token.empty()) {
        match += (match.empty() ? "\"" : " OR \"") + token + "\"";
        token.clear();
      }
    }
    // Building the match expression stays outside the timing; binding, stepping and resetting are
    // inside.
    const auto start = Clock::now();
    sqlite3_bind_text(sel, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    // Rows are discarded, but stepping to the end makes SQLite do the whole query.
    while (sqlite3_step(sel) == SQLITE_ROW) {
    }
    sqlite3_reset(sel);
    fts_ms.push_back(ms_since(start));
  }
  // Statements are finalized first, since sqlite3_close refuses a connection that still has any.
  sqlite3_finalize(sel);
  sqlite3_close(fts);

  f.recall_p50 = vesk::bench::percentile(recall_ms, 0.5);
  f.recall_p95 = vesk::bench::percentile(recall_ms, 0.95);
  f.context_p50 = vesk::bench::percentile(context_ms, 0.5);
  f.context_p95 = vesk::bench::percentile(context_ms, 0.95);
  f.fts_p50 = vesk::bench::percentile(fts_ms, 0.5);
  f.fts_p95 = vesk::bench::percentile(fts_ms, 0.95);
  return f;
}

// Sends one remember call per text, without batching. Corpus generation, opening and closing the
// runtime fall outside the clock: 500 texts in 2000 ms give 250 per second.
double remember_per_second(const fs::path& dir, std::size_t n) {
  const Corpus c = make_corpus(n);
  vesk::runtime::RuntimeOptions options;
  options.store_path = (dir / "remember.db").string();
  vesk::runtime::VeskRuntime rt(options);
  const auto start = Clock::now();
  for (const auto& t : c.texts) pa::remember(rt, Value{{"text", t}});
  const double seconds = ms_since(start) / 1000.0;
  rt.close();
  return static_cast<double>(n) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  std::vector<std::size_t> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Matches only at the start of the argument, and 7 is the length of the prefix. An empty path
    // leaves the JSON output off.
    if (a.rfind("--json=", 0) == 0) json_path = a.substr(7);
    if (a == "--quick") sizes = {1000};
  }
  // The process id keeps concurrent runs in separate directories.
  const fs::path dir = fs::temp_directory_path() / ("vesk-bench-runtime-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double per_second = remember_per_second(dir, 500);
  std::printf("remember: %.0f memories/s (each compiled, verified, persisted and indexed)\n", per_second);
  std::printf("%-9s %11s %11s %11s %11s %10s %10s %7s\n", "memories", "recall p50", "recall p95", "context p50",
              "context p95", "fts5 p50", "fts5 p95", "ratio");
  std::vector<Figures> all;
  for (std::size_t n : sizes) {
    const Figures f = measure(n, dir);
    all.push_back(f);
    // The last column is FTS5's p50 over recall's: 1 ms against 4 ms prints 0.25x, and values
    // above 1 mean recall was faster.
    std::printf("%-9zu %9.2fms %9.2fms %9.2fms %9.2fms %8.3fms %8.3fms %6.2fx\n", f.memories, f.recall_p50,
                f.recall_p95, f.context_p50, f.context_p95, f.fts_p50, f.fts_p95, f.fts_p50 / f.recall_p50);
  }
  // Runs after every runtime has been closed, and removes all the databases at once.
  fs::remove_all(dir);
  if (!json_path.empty()) {
    std::ofstream out(json_path);
    out << "{\"remember_per_second\":" << per_second << ",\"sizes\":[";
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Figures& f = all[i];
      out << (i ? "," : "") << "{\"memories\":" << f.memories << ",\"recall_p50_ms\":" << f.recall_p50
          << ",\"recall_p95_ms\":" << f.recall_p95 << ",\"context_p50_ms\":" << f.context_p50
          << ",\"context_p95_ms\":" << f.context_p95 << ",\"fts5_p50_ms\":" << f.fts_p50
          << ",\"fts5_p95_ms\":" << f.fts_p95 << "}";
    }
    out << "]}\n";
  }
  return 0;
}
